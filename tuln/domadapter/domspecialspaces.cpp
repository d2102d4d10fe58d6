// The CSAs of Indexed, Lab, Separation and DeviceN spaces, and the rescaling
// of tint transforms that target an ICC Lab space.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "devices.h"
#include "dombase.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "dompaint.h"
#include "kplbuffer.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplstream.h"
#include "samplefunction.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "tuln\\domadapter\\domspecialspaces";

// With no adapter state this answers false, the same as a clear flag. A negated test such as
// `!outputRoad(ctx, DOM_PAINT_PDFOUT)` is therefore true in that case, and the Lab rescaling of
// tints goes ahead.
bool outputRoad(VmContext* ctx, uint32_t bit) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    return s && (s->paintFlags & bit);
}

// The stack is grown when fewer than n slots remain; filling it exactly up to the limit needs no
// growth. False means the push must not be made, and callers turn that into an error code.
bool stackRoom(VmContext* ctx, uint32_t n) { return ctx->top + n <= ctx->limit || vmGrowOperandStack(ctx, n); }

// Pops the operand-stack top (its reference passes to the caller).
VmValue popTop(VmContext* ctx) {
    // There is no depth check here, so callers test vmHas first. The top is lowered without a
    // release: the popped value then has to be stored in an owner or released on each path out of
    // the caller.
    const VmValue v = vmArg(ctx, 0);
    ctx->top--;
    return v;
}

// The result can be an error code in place of a name, so callers test it with vmIsCode before they
// store it.
VmValue nameOf(VmContext* ctx, const KPLSysString& text) { return nameFromCString(ctx, text.c_str()); }

// --- Indexed ----------------------------------------------------------------------------------

struct IndexedStep {
    int32_t stage;
    IDOMColorSpaceIndexed* space;  // counted
    VmValue base;                  // counted
};

// Releases whatever the record still owns. Fields whose reference has moved into the finished
// array are VM_NULL by then, so the cleanup serves success and failure alike. Clearing the fields
// also keeps a second call from releasing twice. With reason 2 the record is left untouched.
int indexedCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<IndexedStep>(f);
    if (r->space) r->space->release();
    r->space = nullptr;
    if (vmIsHeap(r->base)) objRelease(f->ctx, r->base);
    r->base = VM_NULL;
    return 1;
}

// Builds [/Indexed base hival lookup] in three stages: the base's CSA, the lookup, then the array.
// The finished array takes the lookup's place on the operand stack. Errors are returned at once,
// and the references held so far are left to indexedCleanup.
VmValue indexedStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<IndexedStep>(f);
    const char* where = "KPL::domMakeIndexedFetch";
    switch (r->stage) {
    case 0: {
        // The stage moves on before the call that may suspend. If the base's CSA needs frames of
        // its own, the next run must start at case 1 and not ask for the base again.
        r->stage = 1;
        shared_ptr<IDOMColorSpace> base;
        if (const int e = domGuard(ctx, E_undefined, [&] { base = r->space->getBaseSpace(); return 0; }))
            return VmValue(e);
        // Three outcomes matter: 0 means the CSA is on the stack already and control falls into
        // case 1, VM_PUSHED means it will be there at the next run, and other values are failures.
        // VM_PUSHED is returned like an error but must not be reported as one.
        const int e = domPushCSA(ctx, base);
        if (e != 0 && e != VM_PUSHED) reportWarningMessage(where, "Failed to make CSA for underlying space!");
        if (e) return VmValue(e);
        [[fallthrough]];
    }
    case 1: {
        r->stage = 2;
        if (!vmHas(ctx, 1)) {
            reportWarningMessage(where, "CSA not on stack!");
            return VmValue(E_stackunderflow);
        }
        // The base's CSA is taken off the stack and into the record, so that in the next stage the
        // top is the lookup alone.
        r->base = popTop(ctx);
        // The base and lookup are fetched again from the space because local pointers do not
        // outlive a suspended run.
        shared_ptr<IDOMColorSpace> base;
        shared_ptr<IDOMFunction> lookup;
        if (const int e = domGuard(ctx, E_undefined, [&] {
                base = r->space->getBaseSpace();
                lookup = r->space->getLookupFunction();
                return 0;
            }))
            return VmValue(e);
        // An ICC Lab base gets its lookup rescaled to 0..1 outputs. PDF output skips this, since
        // makeIndexedLookupForFunction compares the function's range with the base's own component
        // range there.
        if (!outputRoad(ctx, DOM_PAINT_PDFOUT))
            if (const int e = domGuard(ctx, E_typecheck, [&] { lookup = domScaleDeviceNTintForLab(ctx, base, lookup); return 0; }))
                return VmValue(e);
        const int e = makeIndexedLookupForFunction(ctx, lookup, base);
        if (e != 0 && e != VM_PUSHED) reportWarningMessage(where, "Failed to make lookup for indexed space!");
        if (e) return VmValue(e);
        [[fallthrough]];
    }
    case 2: {
        r->stage = 3;
        // The highest index comes from the upper end of the lookup's domain, read from the space's
        // own function. Rescaling leaves domains unchanged, so the unscaled function gives the
        // same number.
        float hi = 0;
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                float lo = 0;
                r->space->getLookupFunction()->getDomain(0, lo, hi);
                return 0;
            }))
            return VmValue(e);
        if (!vmHas(ctx, 1)) {
            reportWarningMessage(where, "Something went wrong with the lookup!");
            return VmValue(E_stackunderflow);
        }
        // hival is an integer the interpreter checks the lookup against: a
        // domain no integer holds is refused.
        const float top = std::ceil(hi);
        // The ceiling makes 254.5 into 255. The condition is written as a negated range test so
        // that a NaN, for which both comparisons are false, is refused as well, before the
        // conversion to an integer.
        if (!(top >= 0.0f && top <= 4095.0f)) return VmValue(E_rangecheck);
        VmArray* a = vmNewArray(ctx, 4, 0);
        if (!a) {
            reportWarningMessage(where, "Failed to allocate CSA!");
            return VmValue(E_VMerror);
        }
        a->elems[0] = nameSystem(ctx, SN_Indexed);
        a->elems[1] = r->base;
        // The array now owns the base. Without this reset the cleanup would release it a second
        // time.
        r->base = VM_NULL;
        a->elems[2] = vmInt(int32_t(top));
        a->elems[3] = vmArg(ctx, 0);  // the lookup's reference moves into the array
        // The array overwrites the lookup's slot with no release or pop, because the lookup's
        // reference has just moved into element 3. The stack depth stays as it was.
        vmArg(ctx, 0) = vmVal(a);
        return 0;
    }
    default:
        reportWarningMessage(where, "Unexpected stage!");
        return VmValue(E_rangecheck);
    }
}

// --- DeviceN ------------------------------------------------------------------------------------

struct DeviceNStep {
    int32_t stage;
    IDOMColorSpaceDeviceN* space;  // counted
    VmValue alternate;             // counted
    VmValue attributes;            // counted
    VmValue colorants;             // held by the attributes
    VmValue mixingHints;           // held by the attributes
    uint8_t wantMixingHints;
    uint8_t wantColorants;
    int32_t index;
    IDOMDeviceNColorant* colorant;  // counted
    VmValue colorantName;
};

// The two inner dictionaries are cleared but not released, since releasing `attributes` accounts
// for them. A colorant is released here when the walk stops in the middle, and so is the last one
// after a complete walk.
int deviceNCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<DeviceNStep>(f);
    if (r->space) r->space->release();
    if (r->colorant) r->colorant->release();
    r->space = nullptr;
    r->colorant = nullptr;
    if (vmIsHeap(r->alternate)) objRelease(f->ctx, r->alternate);
    if (vmIsHeap(r->attributes)) objRelease(f->ctx, r->attributes);
    r->alternate = r->attributes = r->colorants = r->mixingHints = VM_NULL;
    return 1;
}

// Anything but a dictionary gives null, so a VM_NULL field such as an unused `mixingHints` comes
// out as null too.
VmDict* dictOf(VmValue v) { return vmIsType(v, VT_DICT) ? reinterpret_cast<VmDict*>(vmObj(v)) : nullptr; }

// A new dictionary stored under the key of a parent; its value (held by the parent) or VM_NULL.
VmValue childDict(VmContext* ctx, VmValue parent, int sysName, int capacity) {
    VmDict* d = vmNewDict(ctx, capacity, 0);
    if (!d) return VM_NULL;
    // A successful put hands the new dictionary's reference to the parent. After a failed put the
    // reference is still ours and has to be released. The value returned is borrowed, so callers
    // must not release it.
    if (dictPutSysName(ctx, dictOf(parent), sysName, vmVal(d)) != 0) {
        objRelease(ctx, vmVal(d));
        return VM_NULL;
    }
    return vmVal(d);
}

// Three kinds of answer: a new array owned by the caller, VM_NULL when the array cannot be
// allocated, or the error code of a name that could not be made. Callers have to test for both
// failures. A partly filled array is released here.
VmValue namesArray(VmContext* ctx, const CKPLVector<KPLSysString>& names) {
    VmArray* a = vmNewArray(ctx, int64_t(names.size()), 0);
    if (!a) return VM_NULL;
    for (size_t i = 0; i < names.size(); ++i) {
        const VmValue n = nameOf(ctx, names[i]);
        if (vmIsCode(n)) {
            objRelease(ctx, vmVal(a));
            return n;
        }
        a->elems[i] = n;
    }
    return vmVal(a);
}

// The colorant names of the CSA: one name, or an array of them.
VmValue makeNames(VmContext* ctx, const IDOMColorSpaceDeviceN* space, bool array) {
    if (!space) {
        reportWarningMessage("KPL::makeNames", "No space?!");
        return VmValue(E_undefined);
    }
    uint32_t n = 0;
    if (const int e = domGuard(ctx, E_rangecheck, [&] { n = space->getNumComponents(); return 0; })) return VmValue(e);
    if (n == 0) return VmValue(E_rangecheck);
    // The names are gathered as plain strings first. A throw from the space then happens while no
    // VM array exists, and nothing has to be released.
    std::vector<KPLSysString> names;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            for (uint32_t i = 0; i < n; ++i) names.push_back(renameSpotColorant(ctx, space->getColorant(uint8_t(i))->getName()));
            return 0;
        }))
        return VmValue(e);
    if (n == 1 && !array) return nameOf(ctx, names[0]);
    VmArray* a = vmNewArray(ctx, n, 0);
    if (!a) return VmValue(E_VMerror);
    for (uint32_t i = 0; i < n; ++i) {
        const VmValue name = nameOf(ctx, names[i]);
        if (vmIsCode(name)) {
            objRelease(ctx, vmVal(a));
            return name;
        }
        a->elems[i] = name;
    }
    return vmVal(a);
}

// Stages 0 to 2 make the attributes dictionary with its process and mixing-hint parts, 3 to 8 run
// once per colorant, 9 to 11 build the alternate, the tint and the array, and 12 to 13 serve PDF
// output. A space without attributes starts at 9. Each stage sets its successor before calling
// something that may suspend, so a rerun resumes there.
VmValue deviceNStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<DeviceNStep>(f);
    const char* where = "KPL::domMakeDeviceNFetch";
    IDOMColorSpaceDeviceN* space = r->space;
    // The loop runs on through stages that finish at once. Leaving the switch with `break` goes to
    // the next stage directly, while a return hands control back to the interpreter.
    for (;;) {
        switch (r->stage) {
        case 0: {
            VmDict* d = vmNewDict(ctx, 4, 0);
            if (!d) return VmValue(E_VMerror);
            // The dictionary goes into the record as soon as it exists, so the error returns below
            // need no release of their own.
            r->attributes = vmVal(d);
            bool nChannel = false;
            shared_ptr<IDOMColorSpace> process;
            uint32_t n = 0;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    nChannel = space->isNChannel();
                    process = space->getProcessColorSpace();
                    n = space->getNumComponents();
                    return 0;
                }))
                return VmValue(e);
            if (nChannel)
                if (const int e = dictPutSysName(ctx, d, SN_Subtype, nameSystem(ctx, SN_NChannel))) return VmValue(e);
            if (r->wantColorants) {
                // The dictionary is sized by the component count, with 1 as the least capacity. It
                // is stored in the attributes while still empty and filled by stage 4.
                r->colorants = childDict(ctx, r->attributes, SN_Colorants, int(n ? n : 1));
                if (r->colorants == VM_NULL) return VmValue(E_VMerror);
            }
            // Without a process space, stage 1 must be skipped: it expects that space's CSA on the
            // operand stack.
            r->stage = process ? 1 : 2;
            if (process)
                if (const int e = domPushCSA(ctx, process)) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 2;
            if (!vmHas(ctx, 1)) {
                reportWarningMessage(where, "Process colour space not on stack!");
                return VmValue(E_stackunderflow);
            }
            // The CSA belongs to this stage until the Process dictionary takes it, which is why
            // both failures below release it. After the put it is freed along with the attributes.
            const VmValue processCSA = popTop(ctx);
            const VmValue p = childDict(ctx, r->attributes, SN_Process, 2);
            if (p == VM_NULL) {
                objRelease(ctx, processCSA);
                return VmValue(E_VMerror);
            }
            if (const int e = dictPutSysName(ctx, dictOf(p), SN_ColorSpace, processCSA)) {
                objRelease(ctx, processCSA);
                return VmValue(e);
            }
            VmValue components = VM_NULL;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    components = namesArray(ctx, space->getProcessComponentNames());
                    return 0;
                }))
                return VmValue(e);
            if (components == VM_NULL || vmIsCode(components)) return VmValue(E_VMerror);
            if (const int e = dictPutSysName(ctx, dictOf(p), SN_Components, components)) {
                objRelease(ctx, components);
                return VmValue(e);
            }
            break;
        }
        case 2: {
            r->stage = 3;
            // Stages 6 and 7 store into this dictionary. Its flag is set in domMakeDeviceNCSA
            // whenever a printing order, a solidity or a dot gain exists, so a colorant with hints
            // finds the dictionary ready.
            if (!r->wantMixingHints) break;
            r->mixingHints = childDict(ctx, r->attributes, SN_MixingHints, 3);
            if (r->mixingHints == VM_NULL) return VmValue(E_VMerror);
            VmValue order = VM_NULL;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    order = namesArray(ctx, space->getPrintingOrder());
                    return 0;
                }))
                return VmValue(e);
            if (order == VM_NULL || vmIsCode(order)) return VmValue(E_VMerror);
            if (const int e = dictPutSysName(ctx, dictOf(r->mixingHints), SN_PrintingOrder, order)) {
                objRelease(ctx, order);
                return VmValue(e);
            }
            break;
        }
        case 3: {
            uint32_t n = 0;
            if (const int e = domGuard(ctx, E_undefined, [&] { n = space->getNumComponents(); return 0; }))
                return VmValue(e);
            // The colorant walk ends here. With 3 components, indexes 0, 1 and 2 pass through
            // stages 3 to 8 and index 3 leads to stage 9.
            if (uint32_t(r->index) >= n) {
                r->stage = 9;
                break;
            }
            // The previous colorant's reference is dropped before the next is taken, so the record
            // holds at most one.
            if (r->colorant) r->colorant->release();
            r->colorant = nullptr;
            shared_ptr<IDOMColorSpace> alternate;
            shared_ptr<IDOMFunction> tint;
            KPLSysString name;
            shared_ptr<IDOMColorSpace> separation;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    shared_ptr<IDOMDeviceNColorant> c = space->getColorant(uint8_t(r->index));
                    // A missing colorant is an error at this point, although the scan in
                    // domMakeDeviceNCSA passes over one.
                    if (!c) throwKPLError(16, kPlace, __LINE__);
                    name = c->getName();
                    alternate = c->getAlternateSpace();
                    tint = c->getTintTransform();
                    // The reference moves into the record because stages 5 and 7 read the colorant
                    // in what may be a later run, when the local pointer is gone.
                    r->colorant = c.detach();
                    return 0;
                }))
                return VmValue(e);
            // This name is the key for the colorant in the Colorants, DotGain and Solidities
            // dictionaries, so it has to outlast the current run.
            r->colorantName = nameOf(ctx, name);
            if (vmIsCode(r->colorantName)) return r->colorantName;
            // A colorant with neither an alternate space nor a tint has no Colorants entry and
            // goes straight to its hints. Having one without the other is a type error, since a
            // Separation space needs both.
            if (!alternate && !tint) {
                r->stage = 5;
                break;
            }
            if (!alternate || !tint) return VmValue(E_typecheck);
            // The colorant's own space is expressed as a one-component DeviceN space around a
            // fresh colorant that is given the name alone. No process space, component names or
            // printing order are passed, and the last argument is false, so the general CSA code
            // can build the entry without repeating the hints of the outer space.
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
                    IDOMDeviceNColorant::Data d;
                    d.name = name;
                    shared_ptr<IDOMDeviceNColorant> one = createInstance<IDOMDeviceNColorant>(factory);
                    if (!one || !one->init(d))
                        throwKPLErrorWithMessage(2500, kPlace, __LINE__,
                                                 "Unable to create DeviceN colorant while handling DeviceN NChannel "
                                                 "properties");
                    CKPLVector<shared_ptr<IDOMDeviceNColorant>> list;
                    list.push_back(one);
                    separation = IDOMColorSpaceDeviceN::create(factory, list, alternate, tint, nullptr, {}, {}, false);
                    return 0;
                }))
                return VmValue(e);
            r->stage = 4;
            if (const int e = domPushCSA(ctx, separation)) return VmValue(e);
            break;
        }
        case 4: {
            r->stage = 5;
            // The entry must be an array, the form in which a Separation space is written. A
            // different result, such as a name, is refused before it gets into the Colorants
            // dictionary.
            if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_ARRAY)) {
                reportWarningMessage(where, "Separation space not on stack!");
                return VmValue(E_stackunderflow);
            }
            const VmValue sep = popTop(ctx);
            // The put takes over the popped reference on success. On failure it is released here,
            // because the record does not hold it.
            if (const int e = dictPut(ctx, dictOf(r->colorants), r->colorantName, sep)) {
                objRelease(ctx, sep);
                return VmValue(e);
            }
            break;
        }
        case 5: {
            shared_ptr<IDOMFunction> dotGain;
            if (const int e = domGuard(ctx, E_undefined, [&] { dotGain = r->colorant->getDotGain(); return 0; }))
                return VmValue(e);
            // Stage 6 expects a procedure on the stack, so it is entered solely when there is a
            // dot gain function to convert.
            r->stage = dotGain ? 6 : 7;
            if (dotGain)
                if (const int e = makeTintTransformForFunction(ctx, dotGain)) return VmValue(e);
            break;
        }
        case 6: {
            r->stage = 7;
            if (!vmHas(ctx, 1)) {
                reportWarningMessage(where, "Dot gain function not on stack!");
                return VmValue(E_stackunderflow);
            }
            VmValue gains = dictGetSysName(ctx, dictOf(r->mixingHints), SN_DotGain);
            // The DotGain dictionary is made for the first colorant that needs it and found again
            // for later ones. When no colorant has a dot gain, the key does not appear at all.
            if (!vmIsType(gains, VT_DICT)) gains = childDict(ctx, r->mixingHints, SN_DotGain, 8);
            if (gains == VM_NULL) return VmValue(E_VMerror);
            const VmValue proc = popTop(ctx);
            if (const int e = dictPut(ctx, dictOf(gains), r->colorantName, proc)) {
                objRelease(ctx, proc);
                return VmValue(e);
            }
            break;
        }
        case 7: {
            r->stage = 8;
            float solidity = 0;
            bool has = false;
            if (const int e = domGuard(ctx, E_undefined, [&] { has = r->colorant->getSolidity(solidity); return 0; }))
                return VmValue(e);
            // A colorant that states no solidity gets no entry, which keeps it distinct from a
            // stated solidity of 0.
            if (!has) break;
            VmValue solids = dictGetSysName(ctx, dictOf(r->mixingHints), SN_Solidities);
            // As with the dot gains, the dictionary is created at the first entry and shared by
            // the colorants after it.
            if (!vmIsType(solids, VT_DICT)) solids = childDict(ctx, r->mixingHints, SN_Solidities, 8);
            if (solids == VM_NULL) return VmValue(E_VMerror);
            VmValue v = VM_NULL;
            if (vmMakeReal(ctx, solidity, &v) != 0) return VmValue(E_VMerror);
            if (const int e = dictPut(ctx, dictOf(solids), r->colorantName, v)) {
                objRelease(ctx, v);
                return VmValue(e);
            }
            break;
        }
        case 8:
            ++r->index;
            r->stage = 3;
            break;
        case 9: {
            // The common path of every DeviceN space starts here, whether or not it has
            // attributes. The alternate's CSA is made before the tint transform, and each is taken
            // from the stack top by the stage after it.
            r->stage = 10;
            shared_ptr<IDOMColorSpace> alternate;
            if (const int e = domGuard(ctx, E_undefined, [&] { alternate = space->getAlternateSpace(); return 0; }))
                return VmValue(e);
            const int e = domPushCSA(ctx, alternate);
            if (e != 0 && e != VM_PUSHED) reportWarningMessage(where, "Failed to make CSA for alternate space!");
            if (e) return VmValue(e);
            break;
        }
        case 10: {
            r->stage = 11;
            if (!vmHas(ctx, 1)) {
                reportWarningMessage(where, "CSA not on stack!");
                return VmValue(E_stackunderflow);
            }
            // Moving the alternate's CSA into the record clears the stack top for the tint
            // procedure and lets the cleanup release it if the tint fails.
            r->alternate = popTop(ctx);
            shared_ptr<IDOMFunction> tint;
            shared_ptr<IDOMColorSpace> alternate;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    tint = space->getTintTransform();
                    alternate = space->getAlternateSpace();
                    return 0;
                }))
                return VmValue(e);
            // The procedure for an ICC Lab alternate must deliver 0..1 values when the target is
            // not PDF. In PDF output the tint keeps its native Lab numbers, and stage 12 likewise
            // uses the unscaled function.
            if (!outputRoad(ctx, DOM_PAINT_PDFOUT))
                if (const int e = domGuard(ctx, E_rangecheck, [&] { tint = domScaleDeviceNTintForLab(ctx, alternate, tint); return 0; }))
                    return VmValue(e);
            const int e = makeTintTransformForFunction(ctx, tint);
            if (e != 0 && e != VM_PUSHED) reportWarningMessage(where, "Failed to make tint transform for DeviceN space!");
            if (e) return VmValue(e);
            break;
        }
        case 11: {
            r->stage = 12;
            if (!vmHas(ctx, 1)) {
                reportWarningMessage(where, "Something went wrong with the tint transform!");
                return VmValue(E_stackunderflow);
            }
            // Attributes force the five-element DeviceN form even for a single ink, since a
            // Separation array has no place for them. One ink "Gold" becomes [/Separation /Gold
            // alt tint] without attributes and [/DeviceN [/Gold] alt tint attributes] with them.
            const bool withAttributes = r->attributes != VM_NULL;
            const VmValue names = makeNames(ctx, space, withAttributes);
            if (vmIsCode(names)) return names;
            VmArray* a = vmNewArray(ctx, withAttributes ? 5 : 4, 0);
            if (!a) {
                if (vmIsHeap(names)) objRelease(ctx, names);
                reportWarningMessage(where, "Failed to allocate CSA!");
                return VmValue(E_rangecheck);
            }
            a->elems[0] = nameSystem(ctx, vmIsName(names) ? SN_Separation : SN_DeviceN);
            a->elems[1] = names;
            a->elems[2] = r->alternate;
            // Ownership passes to the array for the alternate here and for the attributes below.
            // Both fields are cleared so that the cleanup leaves them alone.
            r->alternate = VM_NULL;
            a->elems[3] = vmArg(ctx, 0);  // the tint procedure's reference moves into the array
            if (withAttributes) {
                a->elems[4] = r->attributes;
                r->attributes = VM_NULL;
            }
            vmArg(ctx, 0) = vmVal(a);
            // For other targets the finished CSA on the stack is the whole result. PDF output goes
            // on to the two stages that offer the device a function for it.
            if (!outputRoad(ctx, DOM_PAINT_PDFOUT)) return 0;
            break;
        }
        case 12: {
            // The distiller keeps the inks only with a function it can write for the tint: it is made
            // from the tint's own dictionary, keyed by the finished CSA; otherwise it writes the alternate.
            r->stage = 13;
            shared_ptr<IDOMFunction> tint;
            // From here the CSA is complete, so a tint that cannot be had or queried ends the work
            // with success and leaves the CSA on the stack.
            if (domGuard(ctx, E_undefined, [&] { tint = space->getTintTransform(); return 0; }) != 0 || !tint) return 0;
            int32_t type = -1;
            if (domGuard(ctx, E_undefined, [&] { type = tint->getFunctionType(); return 0; }) != 0) return 0;
            // A group of functions has no dictionary the request takes.
            if (type == eDOMGroupingFunction) return 0;
            if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_ARRAY)) return VmValue(E_stackunderflow);
            if (!stackRoom(ctx, 2)) return VmValue(E_stackoverflow);
            // The request consumes a CSA and a dictionary, while the caller still expects one CSA
            // as the result. A second counted copy is pushed for it, so with the dictionary the
            // stack reads: CSA, CSA, dictionary.
            const VmValue csa = vmArg(ctx, 0);
            objAddRef(csa);
            vmPush(ctx, csa);
            if (const int e = domPushDictForFunction(ctx, tint)) {
                if (e == VM_PUSHED) return VmValue(e);
                // The dictionary was not made, so the copy is popped and the original stays as the
                // result. Memory exhaustion is still passed on; other errors are dropped because
                // the CSA can be used without the function.
                vmPop(ctx, 1);
                return VmValue(e == E_VMerror ? e : 0);
            }
            break;
        }
        case 13: {
            r->stage = 14;
            // Three values must be present: the CSA to return and the two operands of the request.
            if (!vmHas(ctx, 3)) return VmValue(E_stackunderflow);
            VmValue name = nameFromCString(ctx, "distmakeTTfunctionfordict");
            const int e = devControl(ctx, 12, &name, sizeof name);
            // In this request VM_NOTHANDLED is the good answer. The usual reading of the code,
            // that nothing happened, would pop two operands that are already gone.
            if (e == VM_NOTHANDLED) return 0;  // made: the request took both operands
            // A device that makes no functions, or a function it refuses: the CSA goes as it is.
            vmPop(ctx, 2);
            if (e == E_VMerror) return VmValue(e);
            return 0;
        }
        default:
            reportWarningMessage(where, "Unexpected stage!");
            return VmValue(E_rangecheck);
        }
    }
}

bool isCalculator(const IDOMFunction* fn) { return dynamic_cast<const IDOMPostScriptCalculatorFunction*>(fn); }

}  // namespace

// --- Indexed lookups ---------------------------------------------------------------------------

int makeIndexedLookupForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn,
                                 const shared_ptr<IDOMColorSpace>& base) {
    const char* where = "KPL::makeIndexedLookupForFunction";
    if (!fn) {
        reportWarningMessage(where, "NULL function!?");
        return E_typecheck;
    }
    return domGuard(ctx, E_typecheck, [&]() -> int {
        // An index is a single number, so a function of more inputs cannot be a lookup.
        if (fn->getNumInputs() != 1) {
            reportWarningMessage(where, "Function does not take 1 input as required!");
            return E_typecheck;
        }
        const int32_t type = fn->getFunctionType();
        if (type == eDOMPostScriptCalculatorFunction) {
            auto* c = dynamic_cast<IDOMPostScriptCalculatorFunction*>(fn.get());
            if (!c) {
                reportWarningMessage(where, "Cast to PS Calculator function failed!");
                return E_typecheck;
            }
            return domExecStreamAsString(ctx, c->getProgramText());
        }
        if (type != eDOMSampledFunction) {
            reportWarningMessage(where, "Unsupported function type for Indexed color space...");
            return E_typecheck;
        }
        auto* s = dynamic_cast<IDOMSampledFunction*>(fn.get());
        if (!s) {
            reportWarningMessage(where, "Cast to sampled function failed!");
            return E_typecheck;
        }
        float lo = 0, hi = 0;
        s->getDomain(0, lo, hi);
        const uint32_t size = s->getSize(0), n = s->getNumOutputs();
        // The table is exact when there is one 8-bit sample per index and none has to be
        // interpolated. A domain of 0..255 with 256 samples qualifies, since 255 + 1 = 256; 0..255
        // with 128 samples does not.
        const bool exact = float(size) == hi + 1.0f && lo == 0.0f && s->getBitsPerSample() == 8;
        bool direct = exact;
        if (exact && outputRoad(ctx, DOM_PAINT_PDFOUT)) {
            for (uint32_t j = 0; j < n; ++j) {
                float rlo = 0, rhi = 0, blo = 0, bhi = 0;
                // In PDF output the bytes are written unconverted, so they must span the base's
                // component range. A mismatch is an error here, not a reason to build a procedure.
                // If either range is unavailable, that output is not compared.
                if (s->getRange(j, rlo, rhi) && base && base->getComponentRange(uint8_t(j), blo, bhi) &&
                    (rlo != blo || rhi != bhi)) {
                    reportWarningMessage(where, "Function range not the same as underlying space range!");
                    return E_typecheck;
                }
            }
        } else if (exact) {
            for (uint32_t j = 0; j < n && direct; ++j) {
                float rlo = 0, rhi = 1;
                if (!s->getRange(j, rlo, rhi)) rlo = 0, rhi = 1;
                // Elsewhere the bytes can be used directly if each output runs from 0 to 1. A
                // missing range counts as 0..1. An output from -128 to 127 makes the table unfit
                // and leads to a procedure.
                direct = rlo == 0.0f && rhi == 1.0f;
            }
        }
        // A table that is not exact needs the general procedure. One that is exact but has other
        // ranges needs its values converted without interpolation, because each index falls on a
        // sample.
        if (!exact) return domPushEquivalentProcForFunction(ctx, fn);
        if (!direct) return domPushEquivalentProcForSampledFunctionNoInterpolation(ctx, fn);
        const CKPLVector<uint8_t>& samples = s->getSamples();
        // The string holds n bytes for each index, so 256 entries over a three-component base take
        // 768. The product is formed in 64 bits to keep two large 32-bit factors from wrapping
        // before the size check. Samples beyond that length are not copied.
        const uint64_t bytes = uint64_t(size) * n;
        if (bytes > samples.size()) return E_typecheck;  // the table must cover every entry
        if (!stackRoom(ctx, 1)) return E_stackoverflow;
        VmString* str = vmNewStringFrom(ctx, bytes ? static_cast<const void*>(&samples[0]) : "", size_t(bytes), 0);
        if (!str) {
            reportWarningMessage(where, "Could not allocate string for lookup!");
            return E_typecheck;
        }
        vmPush(ctx, vmVal(str));
        return 0;
    });
}

// The CSA is not ready when this returns. VM_PUSHED tells the caller that a step frame will leave
// it on the operand stack. An error means that no step was set up.
int domMakeIndexedCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(space.get());
    if (!indexed) {
        reportWarningMessage("KPL::domMakeIndexedCSA", "Null or non-indexed space!");
        return E_typecheck;
    }
    int error = 0;
    auto* r = static_cast<IndexedStep*>(domPushStep(ctx, indexedStep, indexedCleanup, sizeof(IndexedStep), &error));
    if (!r) return error ? error : E_VMerror;
    r->base = VM_NULL;
    // Wrapping the raw pointer takes a reference, and detach leaves it with the record for
    // indexedCleanup to release. The space thus stays alive even if the caller drops it before the
    // step runs.
    r->space = shared_ptr<IDOMColorSpaceIndexed>(indexed).detach();
    return VM_PUSHED;
}

// --- Lab -----------------------------------------------------------------------------------------

int domMakeLABCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    auto* lab = dynamic_cast<IDOMColorSpaceLAB*>(space.get());
    if (!lab) {
        reportWarningMessage("KPL::domMakeLABCSA", "NULL or non LAB colour space!");
        return E_typecheck;
    }
    // The slots hold the range in 0 to 3, the white point in 4 to 6 and the black point in 7 to 9.
    // They are pushed as ten operands for the system procedure, so their order is part of the
    // call.
    float v[10] = {};
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            lab->getRange(v[0], v[1], v[2], v[3]);
            lab->getWhitePoint(v[4], v[5], v[6]);
            lab->getBlackPoint(v[7], v[8], v[9]);
            return 0;
        }))
        return e;
    // Eleven slots are the ten numbers plus the procedure's name. Reserving them together avoids
    // running out of room after the numbers are pushed.
    if (!stackRoom(ctx, 11)) return E_stackoverflow;
    if (const int e = domPushReals(ctx, v, 10)) return e;
    // The executable bit makes opExec run the procedure of this name; a literal name would just be
    // left as data.
    vmPush(ctx, nameSystem(ctx, SN_dommakelabcsa) | VM_EXECBIT);
    return opExec(ctx, nullptr);
}

// --- DeviceN ---------------------------------------------------------------------------------------

KPLSysString renameSpotColorant(VmContext* ctx, const KPLSysString& name) {
    static const char* const kProcess[8] = {"Green", "Red", "Blue", "Gray", "Cyan", "Magenta", "Yellow", "Black"};
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !s->spotRenames || s->spotRenameCount == 0) return name;
    bool listed = false;
    for (uint32_t i = 0; i < s->spotRenameCount && !listed; ++i)
        listed = s->spotRenames[i] && name == s->spotRenames[i];
    if (!listed) return name;
    for (const char* p : kProcess)
        if (name == p) return name + "_ORVOSpot";
    return name;
}

// Used for DeviceN tints and for dot gains. A calculator function's program is already a braced
// PostScript procedure, so executing its text leaves that procedure on the stack. Other types, and
// calculators on the render path, are converted into an equivalent procedure.
int makeTintTransformForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    if (!fn) {
        reportWarningMessage("KPL::makeTintTransformForFunction", "NULL function!?");
        return E_typecheck;
    }
    if (outputRoad(ctx, DOM_PAINT_RENDER) || !isCalculator(fn.get())) return domPushEquivalentProcForFunction(ctx, fn);
    auto* c = dynamic_cast<IDOMPostScriptCalculatorFunction*>(fn.get());
    shared_ptr<IInputStream> text;
    if (const int e = domGuard(ctx, E_typecheck, [&] { text = c->getProgramText(); return 0; })) return e;
    return domExecStreamAsString(ctx, text);
}

// Scans the space first to learn which optional dictionaries it needs, then leaves the building to
// deviceNStep. As with the Indexed case, VM_PUSHED means the CSA arrives on the operand stack
// later.
int domMakeDeviceNCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    auto* deviceN = dynamic_cast<IDOMColorSpaceDeviceN*>(space.get());
    if (!deviceN) {
        reportWarningMessage("KPL::domMakeDeviceNCSA", "Null or non-deviceN space!");
        return E_typecheck;
    }
    bool attributes = false, mixing = false, colorants = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            const bool order = !deviceN->getPrintingOrder().empty();
            // An NChannel space, a printing order or a process space each call for the attributes
            // dictionary before any colorant is looked at. The loop below can add to the three
            // flags but does not clear one, so it stops once they are all set.
            attributes = deviceN->isNChannel() || order || deviceN->getProcessColorSpace();
            mixing = order;
            const uint32_t n = deviceN->getNumComponents();
            for (uint32_t i = 0; i < n && !(attributes && mixing && colorants); ++i) {
                const shared_ptr<IDOMDeviceNColorant> c = deviceN->getColorant(uint8_t(i));
                if (!c) continue;
                float solidity = 0;
                const bool hints = c->getSolidity(solidity) || c->getDotGain();
                const bool own = c->getTintTransform() != nullptr;
                if (hints) mixing = true;
                if (own) colorants = true;
                // Mixing hints and Colorants are stored inside the attributes, so needing either
                // one means the attributes are needed too. The step relies on this: stage 0, which
                // makes the outer dictionary, runs under this flag.
                if (hints || own) attributes = true;
            }
            return 0;
        }))
        return e;
    int error = 0;
    auto* r = static_cast<DeviceNStep*>(domPushStep(ctx, deviceNStep, deviceNCleanup, sizeof(DeviceNStep), &error));
    if (!r) return error ? error : E_VMerror;
    r->alternate = r->attributes = r->colorants = r->mixingHints = VM_NULL;
    r->colorantName = VM_NULL;
    r->space = shared_ptr<IDOMColorSpaceDeviceN>(deviceN).detach();
    r->wantMixingHints = mixing ? 1 : 0;
    r->wantColorants = colorants ? 1 : 0;
    // Stage 9 skips the attributes and the colorant walk. The record's `attributes` field then
    // stays VM_NULL, which is how stage 11 knows to build the four-element form.
    r->stage = attributes ? 0 : 9;
    return VM_PUSHED;
}

// --- ICC-based ---------------------------------------------------------------------------------------

namespace {

// The block of control 0x10602 as the device chain takes it.
struct ProfileBlock {
    const void* bytes;
    int32_t length;
    int32_t index;  // filled in by the device that registers the profile; -1 when none does
    int32_t components;
};

// State of iccStep between runs. `text` is the PostScript source of the CSA and `profile` the ICC
// data. A VM_NULL profile means that the CSA is finished without being registered with the
// devices.
struct ICCStep {
    int32_t stage;
    VmValue text;     // counted
    VmValue profile;  // counted, or VM_NULL
    uint8_t lab;
    int32_t intent;
    IDOMColorSpace* space;      // counted
    IDOMColorSpace* alternate;  // counted, or null
};

int iccCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<ICCStep>(f);
    if (vmIsHeap(r->text)) objRelease(f->ctx, r->text);
    if (vmIsHeap(r->profile)) objRelease(f->ctx, r->profile);
    r->text = r->profile = VM_NULL;
    if (r->space) r->space->release();
    if (r->alternate) r->alternate->release();
    r->space = r->alternate = nullptr;
    return 1;
}

// Finds the dictionary in a CSA of the form [/Family << ... >>], where the profile entries are
// stored. Null comes back for a bare name, an array shorter than two or a second element of
// another type. The pointer is borrowed from the array.
VmDict* secondDict(VmValue csa) {
    if (!vmIsType(csa, VT_ARRAY) || vmObj(csa)->length < 2) return nullptr;
    const VmValue d = vmArr(csa)->elems[1];
    return vmIsType(d, VT_DICT) ? reinterpret_cast<VmDict*>(vmObj(d)) : nullptr;
}

// The result is 0, an error or VM_PUSHED, and callers return whatever is not 0. They must have set
// the following stage beforehand.
VmValue runSystem(VmContext* ctx, int sysName) {
    if (!stackRoom(ctx, 1)) return VmValue(E_stackoverflow);
    vmPush(ctx, nameSystem(ctx, sysName) | VM_EXECBIT);
    return VmValue(opExec(ctx, nullptr));
}

// Runs the CSA text, tries out the alternate space if there is one, and then completes the CSA's
// dictionary with the alternate, the profile and its index. Through stages 2 to 4 the stack holds
// the CSA with the alternate's CSA above it.
VmValue iccStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<ICCStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            if (!stackRoom(ctx, 1)) return VmValue(E_stackoverflow);
            // The push needs a reference of its own, since the record keeps one for the cleanup to
            // release.
            objAddRef(r->text);
            vmPush(ctx, r->text);
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            break;
        }
        case 1:
            if (!r->alternate) {
                // Without an alternate there is nothing to try out, and the stages for it would
                // find the wrong value on the stack top.
                r->stage = 5;
                break;
            }
            r->stage = 2;
            if (const int e = domPushCSA(ctx, shared_ptr<IDOMColorSpace>(r->alternate))) return VmValue(e);
            break;
        case 2:
            r->stage = 3;
            // The alternate is installed between gsave and grestore, so the current colour space
            // of the graphics state is the same afterwards.
            if (const VmValue e = runSystem(ctx, SN_gsave)) return e;
            break;
        case 3: {
            r->stage = 4;
            if (!vmHas(ctx, 1) || !stackRoom(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue alt = vmArg(ctx, 0);
            if (vmIsHeap(alt)) objAddRef(alt);
            // setcolorspace consumes its operand, so it is given a counted copy. The original
            // stays on the stack for stage 5 to store in the dictionary.
            vmPush(ctx, alt);
            if (const VmValue e = runSystem(ctx, SN_setcolorspace)) return e;
            break;
        }
        case 4:
            r->stage = 5;
            if (const VmValue e = runSystem(ctx, SN_grestore)) return e;
            break;
        case 5: {
            r->stage = 6;
            if (r->alternate) {
                // The alternate lies on top and is popped first, which uncovers the CSA whose
                // dictionary is to receive it. Until the put succeeds, each failure has to release
                // the alternate.
                if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
                const VmValue alt = popTop(ctx);
                VmDict* d = secondDict(vmArg(ctx, 0));
                if (!d) {
                    objRelease(ctx, alt);
                    return VmValue(E_typecheck);
                }
                if (const int e = dictPutSysName(ctx, d, SN_Alternate, alt)) {
                    objRelease(ctx, alt);
                    return VmValue(e);
                }
            }
            // A CSA taken from the profile's embedded text has no profile attached and ends here,
            // with no index entry.
            if (r->profile == VM_NULL) return 0;
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            VmDict* d = secondDict(vmArg(ctx, 0));
            if (!d || !vmIsType(r->profile, VT_STRING)) return VmValue(E_typecheck);
            if (outputRoad(ctx, DOM_PAINT_PDFOUT)) {
                // The dictionary gets a second reference. The record's own one is still needed,
                // because the block below points into this string.
                objAddRef(r->profile);
                if (const int e = dictPutSysName(ctx, d, SN_ICCProfile, r->profile)) {
                    objRelease(ctx, r->profile);
                    return VmValue(e);
                }
            }
            if (r->lab) {
                static const int32_t kRanges[6] = {0, 100, -128, 127, -128, 127};
                // Both keys receive the Lab limits, each in a new array of its own: 0..100 for the
                // first component and -128..127 for the other two.
                for (const int key : {SN_RangeABC, SN_RangeDEF}) {
                    const VmValue a = domMakeIntArray(ctx, 6, kRanges);
                    if (a == VM_NULL) return VmValue(E_VMerror);
                    if (const int e = dictPutSysName(ctx, d, key, a)) {
                        objRelease(ctx, a);
                        return VmValue(e);
                    }
                }
            }
            int32_t components = 0;
            if (const int e = domGuard(ctx, E_undefined, [&] { components = r->space->getNumComponents(); return 0; }))
                return VmValue(e);
            const VmString* str = vmStr(r->profile);
            // The index starts at -1 and keeps that value when no device answers, so ICCIndex is
            // written either way.
            ProfileBlock block{str->chars, int32_t(str->h.length), -1, components};
            const int answer = devControl(ctx, 0x10602, &block, sizeof block);
            // VM_NOTHANDLED is acceptable here and leaves the index at -1. Other nonzero answers
            // are failures and stop the CSA.
            if (answer != 0 && answer != VM_NOTHANDLED) return VmValue(answer);
            return VmValue(dictPutSysName(ctx, d, SN_ICCIndex, vmInt(block.index)));
        }
        default:
            reportWarningMessage("KPL::domMakeICCCSAFetch", "Unexpected stage!");
            return VmValue(E_rangecheck);
        }
    }
}

}  // namespace

// Reads the whole profile into memory and copies it into a new VM string, whose reference passes
// to the caller. `out` is written on success alone, so callers may preset it to VM_NULL.
int getICCProfileAsStr(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, VmValue* out) {
    const char* where = "KPL::getICCProfileAsStr";
    std::vector<uint8_t> bytes;
    int failure = 0;
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            auto* icc = dynamic_cast<IDOMColorSpaceICCBased*>(space.get());
            const shared_ptr<IDOMICCProfile> profile = icc ? icc->getProfile() : nullptr;
            const shared_ptr<IInputStream> stream = profile ? profile->getStream() : nullptr;
            if (!stream) {
                reportWarningMessage(where, "Could not get icc profile stream!");
                failure = E_rangecheck;
                return 0;
            }
            stream->open();
            uint8_t chunk[4096];
            for (;;) {
                const int32_t got = stream->read(chunk, sizeof chunk);
                // The size is tested before a chunk is appended, and again when the stream reports
                // its end. The largest profile accepted is therefore exactly 2^26 = 67108864
                // bytes.
                if (got < 0 || bytes.size() > (size_t(1) << 26)) {  // no profile is that large
                    reportWarningMessage(where, "Could not read profile from stream!");
                    failure = E_VMerror;
                    return 0;
                }
                if (got == 0) break;
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
            return 0;
        }))
        return e;
    if (failure) return failure;
    // An empty vector may have a null data pointer, so the empty case passes a literal instead.
    VmString* s = vmNewStringFrom(ctx, bytes.empty() ? static_cast<const void*>("") : bytes.data(), bytes.size(), 0);
    if (!s) return E_VMerror;
    *out = vmVal(s);
    return 0;
}

// Chooses between three results: the plain name DeviceRGB, PostScript text from the colour manager
// for PS and PDF output, or a small device-space array to which the profile's index is added. The
// first is on the stack when this returns 0; the other two are finished by iccStep after
// VM_PUSHED.
int domMakeICCCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    const char* where = "KPL::domMakeICCCSA";
    auto* icc = dynamic_cast<IDOMColorSpaceICCBased*>(space.get());
    if (!icc) {
        reportWarningMessage(where, "NULL or non ICCBased colour space!");
        return E_typecheck;
    }
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) {
        reportWarningMessage(where, "Could not get KPL factory!");
        return E_undefined;
    }
    shared_ptr<IColorManager> manager;
    if (const int e = domGuard(ctx, E_undefined, [&] { manager = IColorManager::create(factory); return 0; })) return e;
    if (!manager) {
        reportWarningMessage(where, "Could not get handle on the CMM!");
        return E_undefined;
    }
    const DomAdapterState* s = domAdapterStateOf(ctx);
    const uint32_t flags = s ? s->paintFlags : 0;
    const bool output = (flags & (DOM_PAINT_PSOUT | DOM_PAINT_PDFOUT)) != 0;
    uint32_t components = 0;
    if (const int e = domGuard(ctx, E_undefined, [&] { components = space->getNumComponents(); return 0; })) return e;
    // Outside output, a three-component space equivalent to DeviceRGB can do without its profile
    // and is replaced by the device name. A set processSpaceSwitch turns this shortcut off.
    if (!output && components == 3 && !(s && s->processSpaceSwitch)) {
        bool same = false;
        if (const int e = domGuard(ctx, E_undefined, [&] {
                same = space->isEquivalent(IDOMColorSpaceDeviceRGB::create(factory), 1, 0);
                return 0;
            }))
            return e;
        if (same) {
            if (!stackRoom(ctx, 1)) return E_stackoverflow;
            vmPush(ctx, nameSystem(ctx, SN_DeviceRGB));
            return 0;
        }
    }
    int32_t intent = 1;
    if (const int e = domGuard(ctx, E_undefined, [&] { intent = manager->getRenderingIntent(space); return 0; }))
        return e;
    std::string text;
    bool attach = true, lab = false;
    if (output) {
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                CKPLBuffer buffer;
                // Embedded CSA text is preferred, and then no profile is attached. Otherwise the
                // text is generated for the rendering intent, with values outside 0 to 3 replaced
                // by 1: an intent of 7 is treated as 1.
                if (manager->getEmbeddedCSA(buffer, space)) {
                    attach = false;
                } else {
                    manager->getPostScriptCSA(buffer, space, intent < 0 || intent > 3 ? 1 : intent);
                }
                text.assign(reinterpret_cast<const char*>(buffer.data()), buffer.size());
                // The tag's text ends with its NUL.
                while (!text.empty() && text.back() == '\0') text.pop_back();
                if (flags & DOM_PAINT_PDFOUT) lab = manager->getColorSpaceSignature(space) == kICCSignatureLab;
                return 0;
            }))
            return e;
    } else {
        switch (components) {
        // The empty dictionary is what secondDict later finds; iccStep puts ICCIndex into it. The
        // family name follows from the number of components alone.
        case 1: text = "[ /DeviceGray << >> ]\n"; break;
        case 3: text = "[ /DeviceRGB << >> ]\n"; break;
        case 4: text = "[ /DeviceCMYK << >> ]\n"; break;
        default:
            reportWarningMessage(where, "Can't yet handle this ICC space");
            return E_rangecheck;
        }
    }
    VmString* str = vmNewStringFrom(ctx, text.data(), text.size(), 0);
    if (!str) return E_VMerror;
    // An executable string makes opExec run the text and leave the array on the stack. Without the
    // attribute, the string itself would be left there.
    str->h.attrs |= A_EXEC;
    VmValue profile = VM_NULL;
    if (attach) {
        if (const int e = getICCProfileAsStr(ctx, space, &profile)) {
            // No frame owns the string yet, so it is released by hand here and again if the step
            // cannot be pushed.
            objRelease(ctx, vmVal(str));
            return e;
        }
    }
    shared_ptr<IDOMColorSpace> alternate;
    if (flags & DOM_PAINT_PDFOUT) {
        // The guard's result is dropped on purpose: an alternate is optional, and failing to get
        // one leads to a warning and a CSA without it.
        domGuard(ctx, E_undefined, [&] { alternate = icc->getAlternateSpace(); return 0; });
        if (!alternate) reportWarningMessage(where, "Can't get alt space for ICC. Ignoring.");
    }
    int error = 0;
    auto* r = static_cast<ICCStep*>(domPushStep(ctx, iccStep, iccCleanup, sizeof(ICCStep), &error));
    if (!r) {
        objRelease(ctx, vmVal(str));
        if (vmIsHeap(profile)) objRelease(ctx, profile);
        return error ? error : E_VMerror;
    }
    // From here the record owns both VM values and the two space pointers, and iccCleanup releases
    // them however the step ends.
    r->text = vmVal(str);
    r->profile = profile;
    r->lab = lab ? 1 : 0;
    r->intent = intent;
    r->space = shared_ptr<IDOMColorSpace>(space).detach();
    r->alternate = alternate.detach();
    return VM_PUSHED;
}

// The standard profile is wrapped in an ICC space without an alternate and goes through the
// ordinary ICC path, so the DeviceRGB shortcut can apply to it as well.
int domMakeStandardRGBCSA(VmContext* ctx, bool scRGB) {
    const char* where = scRGB ? "KPL::domMakescRGBCSA" : "KPL::domMakesRGBCSA";
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) {
        reportWarningMessage(where, "Could not get KPL factory!");
        return E_undefined;
    }
    shared_ptr<IDOMColorSpace> icc;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            const shared_ptr<IColorManager> manager = IColorManager::create(factory);
            if (!manager) throwKPLError(2, kPlace, __LINE__);
            const shared_ptr<IDOMICCProfile> profile =
                scRGB ? manager->getDefaultscRGBProfile() : manager->getDefaultRGBProfile();
            icc = IDOMColorSpaceICCBased::create(factory, profile, nullptr);
            return 0;
        }))
        return e;
    return domMakeICCCSA(ctx, icc);
}

// --- Tint transforms over ICC Lab ----------------------------------------------------------------

shared_ptr<IDOMFunction> domScaleDeviceNTintForLab(VmContext* ctx, const shared_ptr<IDOMColorSpace>& alternate,
                                                   const shared_ptr<IDOMFunction>& fn) {
    if (!ctx || !alternate || !fn) throwKPLError(16, kPlace, __LINE__);
    // Lab is recognised by its ranges, not by a signature: an ICC space of three components, none
    // of which runs from 0 to 1. An ordinary RGB profile with 0..1 components gets its function
    // back unchanged.
    if (alternate->getColorSpaceType() != eDOMColorSpaceICCBased || alternate->getNumComponents() != 3) return fn;
    float lo[3], hi[3];
    for (uint8_t i = 0; i < 3; ++i) {
        if (!alternate->getComponentRange(i, lo[i], hi[i])) return fn;
        // Equal limits are excluded as well, because the scaling divides by their difference.
        if ((lo[i] == 0.0f && hi[i] == 1.0f) || lo[i] == hi[i]) return fn;
    }
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) throwKPLError(99, kPlace, __LINE__);
    // With limits 0 and 100, a value of 50 becomes 0.5. With -128 and 127, a neutral 0 becomes 128
    // / 255, about 0.502.
    auto scale = [&](int i, float v) { return (v - lo[i]) / (hi[i] - lo[i]); };
    const char* outputsText = "Unexpected number of outputs for a function targeting an ICC LAB Profile";
    const char* initText = "Failed to initialise scaled DeviceN Alternate tint transform";
    if (auto* x = dynamic_cast<IDOMExponentialFunction*>(fn.get())) {
        IDOMExponentialFunction::Data d;
        float dlo = 0, dhi = 0;
        x->getDomain(0, dlo, dhi);
        d.domain.push_back(dlo);
        d.domain.push_back(dhi);
        if (x->getNumOutputs() != 3) throwKPLErrorWithMessage(99, kPlace, __LINE__, outputsText);
        d.numOutputs = 3;
        d.exponent = x->getExponent();
        bool ranged = true;
        float rlo[3], rhi[3];
        // The range is carried over if the function gives one for all three outputs; a partial one
        // is left out.
        for (uint32_t j = 0; j < 3; ++j) ranged = x->getRange(j, rlo[j], rhi[j]) && ranged;
        for (int j = 0; j < 3; ++j) {
            // An exponential function computes C0 + x^N * (C1 - C0), which is linear in C0 and C1.
            // Scaling both end values therefore scales each result by the same rule, and the
            // exponent and domain can stay as they are.
            d.c0.push_back(scale(j, x->getC0(uint32_t(j))));
            d.c1.push_back(scale(j, x->getC1(uint32_t(j))));
            if (ranged) {
                d.range.push_back(scale(j, rlo[j]));
                d.range.push_back(scale(j, rhi[j]));
            }
        }
        shared_ptr<IDOMExponentialFunction> out = createInstance<IDOMExponentialFunction>(factory);
        if (!out || !out->init(d)) throwKPLErrorWithMessage(99, kPlace, __LINE__, initText);
        return out;
    }
    // Other types cannot be rescaled through their parameters, so they are first turned into a
    // sampled function. The shared pointer keeps that new function alive while `s` points into it.
    shared_ptr<IDOMFunction> sampledFn = fn;
    if (!dynamic_cast<IDOMSampledFunction*>(fn.get())) {
        sampledFn = sampleFunction(factory, fn, alternate);
        if (!sampledFn || !dynamic_cast<IDOMSampledFunction*>(sampledFn.get()))
            throwKPLErrorWithMessage(99, kPlace, __LINE__, "Failed to sample a DeviceN over ICC tint transform");
    }
    auto* s = dynamic_cast<IDOMSampledFunction*>(sampledFn.get());
    if (s->getNumOutputs() != 3) throwKPLErrorWithMessage(99, kPlace, __LINE__, outputsText);
    IDOMSampledFunction::Data d;
    d.numInputs = s->getNumInputs();
    for (uint32_t i = 0; i < d.numInputs; ++i) {
        float a = 0, b = 0;
        s->getDomain(i, a, b);
        d.domain.push_back(a);
        d.domain.push_back(b);
        d.size.push_back(s->getSize(i));
        // Domain, size and encoding concern the input side and are copied as they are; the scaling
        // touches outputs alone.
        s->getEncode(i, a, b);
        d.encode.push_back(a);
        d.encode.push_back(b);
    }
    d.numOutputs = 3;
    for (uint32_t j = 0; j < 3; ++j) {
        float a = 0, b = 1;
        // A function without a range takes the component's own limits, which scale to exactly 0
        // and 1.
        if (!s->getRange(j, a, b)) a = lo[j], b = hi[j];
        d.range.push_back(scale(int(j), a));
        d.range.push_back(scale(int(j), b));
        // Decoding is linear between its two ends, so moving the ends is enough and the samples
        // need no change. With a decode of -128..127, an 8-bit sample of 128 stood for 0; with the
        // scaled 0..1 it stands for 128 / 255, about 0.502.
        s->getDecode(j, a, b);
        d.decode.push_back(scale(int(j), a));
        d.decode.push_back(scale(int(j), b));
    }
    d.bitsPerSample = s->getBitsPerSample();
    d.samples = s->getSamples();
    shared_ptr<IDOMSampledFunction> out = createInstance<IDOMSampledFunction>(factory);
    if (!out || !out->init(d)) throwKPLErrorWithMessage(99, kPlace, __LINE__, initText);
    return out;
}

}  // namespace KPL
