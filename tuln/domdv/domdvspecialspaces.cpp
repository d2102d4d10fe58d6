// Separation and DeviceN spaces to DOM DeviceN spaces: colorants by name,
// the alternate space converted like any space, tint transforms and dot
// gains through the device's function conversion, and the DeviceN
// attributes (NChannel, process space and components, mixing hints, the
// colorants' own Separation spaces).
#include "domclassids.h"
#include "domdvdevice.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
// Turns the interpreter's Separation and DeviceN arrays into DOM DeviceN spaces. A Separation
// array becomes a space of one named colorant; a DeviceN array is walked name by name, each
// colorant gathering what the attributes dictionary says of it. Both methods send the alternate
// space through getColourSpace and the tint transform through createFunctionFromObject, and a
// DeviceN colorant's own Separation array goes back through createSeparationSpace. Malformed input
// raises an error, except that a dot gain may fail to convert without ending the space.
const char* const kPlace = "tuln\\domdv\\domdvcolour";

// Never returns, so the checks below need no else branch after it.
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// The leading :: reaches the global function that this one hides. The length is passed along, so
// the name needs no terminator.
KPLSysString nameText(VmValue v) { return KPLSysString(std::string(::nameText(v), nameLength(v))); }

// The dictionary of a value, or null.
VmDict* dictOf(VmValue v) {
    const VmValue l = vmLiteral(v);
    return vmIsType(l, VT_DICT) ? vmDictOf(l) : nullptr;
}

// The texts of an array of names (error 2 for anything else).
CKPLVector<KPLSysString> namesOf(VmValue v) {
    const VmValue a = vmLiteral(v);
    if (!vmIsType(a, VT_ARRAY)) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLVector<KPLSysString> out;
    for (int32_t i = 0; i < vmObj(a)->length; ++i) {
        const VmValue n = vmLiteral(objArrayGet(vmArr(a), i));
        if (!vmIsName(n)) fail(KPL_ERR_UNDEFINED, __LINE__);
        out.push_back(nameText(n));
    }
    return out;
}

// A missing dictionary reads like one without the key, so the colorant loop can look in colorants,
// solidities and dotGain without testing them first.
VmValue entry(VmContext* ctx, VmDict* d, VmValue key) { return d ? dictGet(ctx, d, key) : VM_EMPTY; }

// The PDF reader hands a PDF function to setcolorspace as the procedure
// { function execfunction }: the function itself is what converts.
VmValue functionOfProcedure(VmContext* ctx, VmValue v) {
    // Only an executable array of exactly two elements is unwrapped; any other value goes back
    // unchanged for the converter to judge.
    if (!vmIsType(v, VT_ARRAY) || vmObj(v)->length != 2 || !(vmObj(v)->attrs & A_EXEC)) return v;
    const VmValue op = objArrayGet(vmArr(v), 1);
    // The operator must itself be executable: { f /execfunction } holds a literal name and is not
    // unwrapped.
    if (!vmIsName(vmLiteral(op)) || !(op & VM_EXECBIT) || nameSystemIndex(ctx, vmLiteral(op)) != SN_execfunction)
        return v;
    return objArrayGet(vmArr(v), 0);
}

}  // namespace

// Shared by tint transforms and dot gains. It returns a function or raises an error, so callers
// need not test for null.
shared_ptr<IDOMFunction> CDomDevice::createFunctionFromObject(VmValue function) {
    if (!function || function == VM_EMPTY || vmLiteral(function) == VM_NULL) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_ctx) function = functionOfProcedure(m_ctx, function);
    // With no converter installed the result is null and ends in the same error as an object the
    // converter declines.
    shared_ptr<IDOMFunction> f = functionFromObject ? functionFromObject(this, function) : shared_ptr<IDOMFunction>();
    // What is neither a function nor a function procedure (a plain procedure too) is the wrong kind of object.
    if (!f) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return f;
}

shared_ptr<IDOMColorSpace> CDomDevice::createSeparationSpace(VmValue array) {
    // Element 1 is the colorant name, 2 the alternate space, 3 the tint transform; element 0 is
    // not looked at here.
    if (!vmIsType(array, VT_ARRAY) || vmObj(array)->length != 4) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_root || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMColorSpace> alternate = getColourSpace(objArrayGet(vmArr(array), 2));
    const VmValue name = vmLiteral(objArrayGet(vmArr(array), 1));
    if (!vmIsName(name)) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMFunction> tint = createFunctionFromObject(objArrayGet(vmArr(array), 3));
    CKPLVector<KPLSysString> names;
    names.push_back(nameText(name));
    // The single name gives a single component, which createDeviceNSpace checks before it takes
    // the alternate space and tint transform out of the result.
    return IDOMColorSpaceDeviceN::createFromColorantNames(m_root.get(), names, alternate, tint, nullptr);
}

shared_ptr<IDOMColorSpace> CDomDevice::createDeviceNSpace(VmValue array) {
    // Unlike a Separation array this one may be longer than four: element 4 is the optional
    // attributes dictionary.
    if (!vmIsType(array, VT_ARRAY) || vmObj(array)->length < 4) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_root || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    VmContext* ctx = m_ctx;
    VmArray* a = vmArr(array);
    shared_ptr<IDOMColorSpace> alternate = getColourSpace(objArrayGet(a, 2));
    // An element 4 that is not a dictionary counts as no attributes, and the space is built from
    // the names, alternate and tint alone.
    VmDict* attributes = vmObj(array)->length > 4 ? dictOf(objArrayGet(a, 4)) : nullptr;
    bool nchannel = false;
    shared_ptr<IDOMColorSpace> process;
    CKPLVector<KPLSysString> components, order;
    VmDict *solidities = nullptr, *dotGain = nullptr, *colorants = nullptr;
    if (attributes) {
        nchannel = vmLiteral(dictGetSysName(ctx, attributes, SN_Subtype)) == nameSystem(ctx, SN_NChannel);
        if (VmDict* p = dictOf(dictGetSysName(ctx, attributes, SN_Process))) {
            const VmValue space = dictGetSysName(ctx, p, SN_ColorSpace);
            // A Process dictionary without ColorSpace leaves the process space null, and one
            // without Components leaves the list empty; both reach create like that. Components
            // that are present but not an array of names fail the whole space.
            if (space != VM_EMPTY) process = getColourSpace(space);
            const VmValue c = dictGetSysName(ctx, p, SN_Components);
            if (c != VM_EMPTY) components = namesOf(c);
        }
        if (VmDict* hints = dictOf(dictGetSysName(ctx, attributes, SN_MixingHints))) {
            solidities = dictOf(dictGetSysName(ctx, hints, SN_Solidities));
            const VmValue p = dictGetSysName(ctx, hints, SN_PrintingOrder);
            if (p != VM_EMPTY) order = namesOf(p);
            dotGain = dictOf(dictGetSysName(ctx, hints, SN_DotGain));
        }
        colorants = dictOf(dictGetSysName(ctx, attributes, SN_Colorants));
    }
    const VmValue names = vmLiteral(objArrayGet(a, 1));
    if (!vmIsType(names, VT_ARRAY)) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> list;
    // Default is the key tried in Solidities and DotGain when a colorant has no usable entry of
    // its own.
    const VmValue none = nameSystem(ctx, SN_None), fallback = nameSystem(ctx, SN_Default);
    for (int32_t i = 0; i < vmObj(names)->length; ++i) {
        const VmValue name = vmLiteral(objArrayGet(vmArr(names), i));
        if (!vmIsName(name)) fail(KPL_ERR_UNDEFINED, __LINE__);
        IDOMDeviceNColorant::Data d;
        d.name = nameText(name);
        // A colorant called None keeps only its name: no own space, solidity or dot gain is looked
        // up, not even the Default ones.
        if (name != none) {
            const VmValue own = vmLiteral(entry(ctx, colorants, name));
            // An entry that is not an array is passed over, but an array that
            // createSeparationSpace refuses fails the whole DeviceN space.
            if (vmIsType(own, VT_ARRAY)) {
                shared_ptr<IDOMColorSpace> sep = createSeparationSpace(own);
                auto* n = dynamic_cast<IDOMColorSpaceDeviceN*>(sep.get());
                if (n && n->getNumComponents() == 1) {
                    d.alternateSpace = n->getAlternateSpace();
                    d.tintTransform = n->getTintTransform();
                }
            }
            VmValue solidity = entry(ctx, solidities, name);
            // Anything but a number falls back to Default. With Solidities holding Gold 0.8 and
            // Default 0.5, Gold gets 0.8 and Silver 0.5; with neither entry hasSolidity stays
            // unset.
            if (!vmIsNumber(solidity)) solidity = entry(ctx, solidities, fallback);
            float s = 0;
            if (vmIsNumber(solidity) && objGetFloat(solidity, &s)) {
                d.hasSolidity = true;
                d.solidity = s;
            }
            VmValue gain = entry(ctx, dotGain, name);
            // Default stands in only for an absent entry. One that is present but does not convert
            // leaves the colorant without a dot gain.
            if (gain == VM_EMPTY) gain = entry(ctx, dotGain, fallback);
            if (gain != VM_EMPTY) {
                try {
                    d.dotGain = createFunctionFromObject(gain);
                } catch (const IKPLError& e) {
                    // A dot gain that does not convert is left out.
                    if (isPanic(e)) throw;
                }
            }
        }
        shared_ptr<IDOMDeviceNColorant> c =
            createInstance<IDOMDeviceNColorant>(m_root.get(), DOMClassID::CDOMDeviceNColorant);
        if (!c || !c->init(d))
            domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Unable to initialize DeviceN colorant");
        // Colorants keep the order of the names array, which is the order of the tint transform's
        // inputs.
        list.push_back(c);
    }
    // No catch here, unlike for a dot gain: a DeviceN space cannot do without its tint transform.
    shared_ptr<IDOMFunction> tint = createFunctionFromObject(objArrayGet(a, 3));
    return IDOMColorSpaceDeviceN::create(m_root.get(), list, alternate, tint, process, components, order, nchannel);
}

}  // namespace TulnOrvo
