// DOM colour spaces as interpreter colour-space arrays (CSAs): the device
// families by name, sGray from systemdict, spaces that match the colour
// manager's working spaces as device spaces, others through the per-page
// CSA map in userdict.
#include <cstdio>

#include "colourops.h"
#include "domcolorspace.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Treats a space that is one of the colour manager's working spaces as the
// device space of its component count; the type otherwise.
int workingSpaceType(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, int type, int* result) {
    *result = type;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    const uint32_t flags = s ? s->paintFlags : 0;
    // Types below 3 are the device spaces already. For PDF/X and PDF/A output a space is kept as
    // it is, even if it equals a working space.
    if (type < 3 || (flags & (DOM_PAINT_PDFX | DOM_PAINT_PDFA))) return 0;
    const int n = space->getNumComponents();
    // While rendering with a switched process space of the same component count, the device name
    // might stand for that space instead of the working space, so the original type stays.
    if (s && s->processSpaceSwitch && (flags & DOM_PAINT_RENDER) && s->processSpace &&
        s->processSpace->getNumComponents() == n)
        return 0;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) {
        reportWarningMessage("KPL::domGetSimpleOrCachedCSA", "Could not get KPL factory!");
        return E_undefined;
    }
    const shared_ptr<IColorManager> manager = IColorManager::create(factory);
    if (!manager) return 0;
    shared_ptr<IDOMColorSpace> working;
    int asType = -1;
    // The types given here are the ones domGetSimpleOrCachedCSA names: 0 DeviceRGB, 1 DeviceGray,
    // 2 DeviceCMYK. Other component counts leave working null.
    if (n == 1) working = manager->getGraySubstitute(), asType = 1;
    else if (n == 3) working = manager->getRGBSubstitute(), asType = 0;
    else if (n == 4) working = manager->getCMYKSubstitute(), asType = 2;
    if (!working) return 0;
    uint64_t a = 0, b = 0;
    if (!space->computeHash(a) || !working->computeHash(b)) return 0;
    // Equality is judged by hash. A three-component profile whose hash equals that of the RGB
    // substitute gets type 0 and is then set as plain DeviceRGB; a space that cannot be hashed
    // keeps its type.
    if (a == b) *result = asType;
    return 0;
}

// Finds the array built earlier for an equal space. VM_EMPTY covers every kind of miss, so the
// caller goes on to build one. The value found still belongs to the map, and the caller has to add
// a reference to keep it.
VmValue lookupMap(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    uint64_t hash = 0;
    if (!space->computeHash(hash)) {
        reportWarningMessage("KPL::domMakeCSAKey", "Could not hash space!");
        reportWarningMessage("KPL::domLookupCSAMap", "Could not make CSA lookup key for space!");
        return VM_EMPTY;
    }
    // A 64-bit hash takes at most 16 hex digits and the terminator, which fits in 20. A hash of
    // 0xab12 gives the key ab12.
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
    const VmValue key = nameFromCString(ctx, text);
    if (vmIsCode(key)) return VM_EMPTY;
    VmDict* user = ctx->userdict;
    if (!user) return VM_EMPTY;
    VmValue map = dictGetSysName(ctx, user, SN_CSAHashMap);
    // The first lookup creates the map and still reports a miss. Creating it here matters, as
    // makeStep stores into the map but does not make one.
    if (map == VM_EMPTY) {
        VmDict* d = vmNewDict(ctx, 20, 0);
        if (!d) {
            reportWarningMessage("KPL::domLookupCSAMap", "CSA Ptr map could not be created!!");
            return VM_EMPTY;
        }
        // The dictionary takes the new map's reference.
        const int e = dictPutSysName(ctx, user, SN_CSAHashMap, vmVal(d));
        if (e) {
            // The dictionary did not take the reference, so it is still held here and has to be
            // given back.
            objRelease(ctx, vmVal(d));
            reportWarningMessage("KPL::domLookupCSAMap", "Failed to define CSA Ptr Map!");
            return VM_EMPTY;
        }
        return VM_EMPTY;
    }
    if (!vmIsType(map, VT_DICT)) return VM_EMPTY;
    return dictGet(ctx, reinterpret_cast<VmDict*>(vmObj(map)), key);
}

// Builds the CSA of a space that needs building, leaves it on the stack and
// keeps it in the CSA map.
struct MakeStep {
    // Stage 0 builds the array and stage 1 stores it. They are separate because a builder may push
    // work and deliver its result later.
    int32_t stage;
    IDOMColorSpace* space;  // counted
};

int makeCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<MakeStep>(f);
    if (r->space) r->space->release();
    r->space = nullptr;
    return 1;
}

// Each builder is to leave its array on top of the operand stack, by itself or through work it
// pushes. The two standard RGB kinds need nothing from the space object, just the flag that tells
// them apart.
int buildByType(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, int type) {
    switch (type) {
    case eDOMColorSpaceIndexed: return domMakeIndexedCSA(ctx, space);
    case eDOMColorSpaceDeviceN: return domMakeDeviceNCSA(ctx, space);
    case eDOMColorSpaceLab: return domMakeLABCSA(ctx, space);
    case eDOMColorSpacesRGB: return domMakeStandardRGBCSA(ctx, false);
    case eDOMColorSpacescRGB: return domMakeStandardRGBCSA(ctx, true);
    case eDOMColorSpaceICCBased: return domMakeICCCSA(ctx, space);
    default:
        reportWarningMessage("KPL::domMakeCSAFetch", "Unsupported space!");
        return E_typecheck;
    }
}

VmValue makeStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<MakeStep>(f);
    const char* where = "KPL::domMakeCSAFetch";
    switch (r->stage) {
    case 0: {
        // If the builder returns VM_PUSHED, the step comes back at stage 1 with the array on the
        // stack; if it returns 0, control falls through to the same place.
        r->stage = 1;
        int type = -1;
        if (const int e = domGuard(ctx, E_undefined, [&] { type = r->space->getColorSpaceType(); return 0; }))
            return VmValue(e);
        if (const int e = buildByType(ctx, shared_ptr<IDOMColorSpace>(r->space), type)) return VmValue(e);
        [[fallthrough]];
    }
    case 1: {
        r->stage = 2;
        if (!vmHas(ctx, 1)) {
            reportWarningMessage(where, "CSA not on stack!");
            return VmValue(E_stackunderflow);
        }
        VmDict* user = ctx->userdict;
        if (!user) {
            reportWarningMessage(where, "Could not get user dict!");
            return VmValue(E_undefined);
        }
        const VmValue map = dictGetSysName(ctx, user, SN_CSAHashMap);
        if (!vmIsType(map, VT_DICT)) {
            reportWarningMessage(where, "Could not get map dict!");
            return VmValue(E_undefined);
        }
        uint64_t hash = 0;
        bool hashed = false;
        if (const int e = domGuard(ctx, E_undefined, [&] { hashed = r->space->computeHash(hash); return 0; }))
            return VmValue(e);
        // A space without a hash is used but not kept.
        if (!hashed) return 0;
        // The key must be formed exactly as in lookupMap, or stored arrays would not be found
        // again.
        char text[20];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
        const VmValue key = nameFromCString(ctx, text);
        if (vmIsCode(key)) {
            reportWarningMessage(where, "Could not get CSA key!");
            return key;
        }
        // Read without popping: the array on the stack is the result for whoever pushed this step.
        const VmValue csa = vmArg(ctx, 0);
        // The map needs a reference besides the one on the stack; if the put fails, it is given
        // back.
        if (vmIsHeap(csa)) objAddRef(csa);
        const int e = dictPut(ctx, reinterpret_cast<VmDict*>(vmObj(map)), key, csa);
        if (e && vmIsHeap(csa)) objRelease(ctx, csa);
        if (!e && vmIsHeap(csa)) vmObj(csa)->attrs |= A_CSAMAP;
        return VmValue(e);
    }
    default:
        reportWarningMessage(where, "Undefined stage!");
        return VmValue(E_rangecheck);
    }
}

int pushMakeStep(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    int error = 0;
    auto* r = static_cast<MakeStep*>(domPushStep(ctx, makeStep, makeCleanup, sizeof(MakeStep), &error));
    // Makes sure that a failed push is not reported as 0, which callers would take for a step in
    // place.
    if (!r) return error ? error : E_VMerror;
    r->space = shared_ptr<IDOMColorSpace>(space).detach();
    return 0;
}

// Gets the array of a space, runs setcolorspace on it when needed, then records its profile index
// in the current colour.
struct SpaceStep {
    int32_t stage;
    IDOMColorSpace* space;  // counted
    // Worked out while the array is still on the stack, because setcolorspace has consumed it by
    // the time stage 2 needs the index.
    int32_t iccIndex;
    uint8_t force;
};

int spaceCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    auto* r = vmFrameDataAs<SpaceStep>(f);
    if (r->space) r->space->release();
    r->space = nullptr;
    return 1;
}

// Element i of an interpreter array, or null.
VmValue arrayElement(VmValue a, int i) {
    // A value that is not an array and an index past the end both give null, so iccIndexOf can
    // probe arrays of unknown shape.
    if (!vmIsType(a, VT_ARRAY) || vmObj(a)->length <= i) return VM_NULL;
    return objArrayGet(vmArr(a), i);
}

// The ICC profile index that the CSA of the space carries (-1 without one):
// an Indexed space's base and a DeviceN space's alternate hold it in their
// own part of the CSA.
int32_t iccIndexOf(VmContext* ctx, shared_ptr<IDOMColorSpace> space, VmValue csa) {
    // Walks the space and its array inwards together, so that they describe the same level at the
    // end. An Indexed array has its base at element 1 and a DeviceN array its alternate at element
    // 2.
    int32_t type = space->getColorSpaceType();
    if (type == eDOMColorSpaceIndexed && vmIsType(arrayElement(csa, 1), VT_ARRAY)) {
        auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(space.get());
        space = indexed ? indexed->getBaseSpace() : nullptr;
        csa = arrayElement(csa, 1);
        type = space ? space->getColorSpaceType() : -1;
    }
    // A second test and not an else, so an Indexed space over DeviceN over an ICC profile goes
    // down two levels before the profile is looked for.
    if (type == eDOMColorSpaceDeviceN && vmIsType(arrayElement(csa, 2), VT_ARRAY)) {
        auto* deviceN = dynamic_cast<IDOMColorSpaceDeviceN*>(space.get());
        space = deviceN ? deviceN->getAlternateSpace() : nullptr;
        csa = arrayElement(csa, 2);
        type = space ? space->getColorSpaceType() : -1;
    }
    if (type != eDOMColorSpaceICCBased && type != eDOMColorSpacesRGB && type != eDOMColorSpacescRGB) return -1;
    // For these kinds element 1 is the dictionary that holds the index; anything else there means
    // no index.
    const VmValue d = arrayElement(csa, 1);
    if (!vmIsType(d, VT_DICT)) return -1;
    const VmValue index = dictGetSysName(ctx, vmDictOf(d), SN_ICCIndex);
    return vmIsInt(index) ? vmIntOf(index) : -1;
}

// The current colour takes the profile of its space, so that the colour
// converters below convert it through that profile rather than as a device
// colour. A change makes the next setcolor reach the devices even with equal
// values.
void storeIccIndex(VmContext* ctx, int32_t index) {
    // A space without a profile index leaves the current colour's index alone.
    if (index < 0) return;
    GsState* gs = gsCurrent(ctx);
    if (!gs || gs->colour.profileIndex == index) return;
    gs->colour.profileIndex = index;
    gs->colour.family |= FAM_FORCE;
}

VmValue spaceStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<SpaceStep>(f);
    switch (r->stage) {
    case 0: {
        r->stage = 1;
        if (!r->space) return VmValue(E_typecheck);
        // Room is made before the lookup takes its reference, so the push that follows has a slot
        // and the reference is not lost.
        if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
        const VmValue csa = domGetSimpleOrCachedCSA(ctx, shared_ptr<IDOMColorSpace>(r->space));
        if (vmIsCode(csa)) return csa;
        if (csa == VM_EMPTY) {
            if (const int e = pushMakeStep(ctx, shared_ptr<IDOMColorSpace>(r->space))) return VmValue(e);
            // The pushed step leaves the finished array on the stack, and this one resumes at
            // stage 1 as if it had been found.
            return VmValue(VM_PUSHED);
        }
        vmPush(ctx, csa);  // the reference taken by the lookup moves to the stack
        [[fallthrough]];
    }
    case 1: {
        r->stage = 2;
        if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
        const VmValue csa = vmArg(ctx, 0);
        if (const int e = domGuard(ctx, E_undefined, [&] {
                r->iccIndex = iccIndexOf(ctx, shared_ptr<IDOMColorSpace>(r->space), csa);
                return 0;
            }))
            return VmValue(e);
        // Identity is enough here: equal spaces share one cached array or one name. With force
        // set, the operator runs even for the space already current.
        if (csa != gsCurrent(ctx)->colour.space || r->force) {
            vmPush(ctx, nameSystem(ctx, SN_setcolorspace) | VM_EXECBIT);
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);  // back at stage 2
        } else {
            // The operator would have consumed the array; as it is skipped, the array has to be
            // dropped here.
            vmPop(ctx, 1);
        }
        // Reached when setcolorspace finished at once or was skipped; if it pushed work, stage 2
        // does the same afterwards.
        storeIccIndex(ctx, r->iccIndex);
        return 0;
    }
    case 2: storeIccIndex(ctx, r->iccIndex); return 0;
    default:
        reportWarningMessage("KPL::domSetColourSpaceFetch", "Unexpected stage!");
        return VmValue(E_rangecheck);
    }
}

}  // namespace

// Returns a device name, an array, VM_EMPTY when the array has yet to be built, or an error code.
// Callers test for the code first, and a heap value comes with a reference that they must release
// or hand on.
VmValue domGetSimpleOrCachedCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    if (!space) return VmValue(E_typecheck);
    int type = -1;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            const int t = space->getColorSpaceType();
            return workingSpaceType(ctx, space, t, &type);
        }))
        return VmValue(e);
    switch (type) {
    case 0: return nameSystem(ctx, SN_DeviceRGB);
    case 1: return nameSystem(ctx, SN_DeviceGray);
    case 2: return nameSystem(ctx, SN_DeviceCMYK);
    case 4: {
        const VmValue v = dictGetSysName(ctx, ctx->g->systemdict, SN_sGrayCSA);
        // The system dictionary keeps its own reference, so this case follows the same ownership
        // rule as the map lookup below.
        if (vmIsHeap(v)) objAddRef(v);
        return v;
    }
    default: {
        VmValue v = VM_EMPTY;
        if (const int e = domGuard(ctx, E_undefined, [&] { v = lookupMap(ctx, space); return 0; })) return VmValue(e);
        if (vmIsHeap(v)) objAddRef(v);
        return v;
    }
    }
}

// A result of 0 means that the array is on the stack now. VM_PUSHED means that it will be there
// once the pushed step has run, so a caller that needs it must be a step itself.
int domPushCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space) {
    if (!space) {
        reportWarningMessage("KPL::domPushCSA", "Null space?");
        return E_typecheck;
    }
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const VmValue csa = domGetSimpleOrCachedCSA(ctx, space);
    if (vmIsCode(csa)) return int(csa);
    if (csa == VM_EMPTY) {
        if (const int e = pushMakeStep(ctx, space)) return e;
        return VM_PUSHED;
    }
    if (const int e = vmPush(ctx, csa)) {  // the lookup's reference moves to the stack
        if (vmIsHeap(csa)) objRelease(ctx, csa);
        return e;
    }
    return 0;
}

// Even for a space that is already current this pushes a step, so success is VM_PUSHED and not 0,
// and the space has not changed yet on return.
int domSetColourSpace(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, bool force) {
    if (!space) {
        reportWarningMessage("KPL::domSetColourSpace", "Null space?");
        return E_typecheck;
    }
    int error = 0;
    auto* r = static_cast<SpaceStep*>(domPushStep(ctx, spaceStep, spaceCleanup, sizeof(SpaceStep), &error));
    if (!r) return error;
    r->space = shared_ptr<IDOMColorSpace>(space).detach();
    // Must not stay 0, which storeIccIndex would take for a real profile index.
    r->iccIndex = -1;
    r->force = force ? 1 : 0;
    return VM_PUSHED;
}

}  // namespace KPL
