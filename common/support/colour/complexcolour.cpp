#include "complexcolour.h"

#include <algorithm>
#include <cmath>

#include "dombase.h"
#include "domcolorspace.h"
#include "kplerror.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\support\\complexcolour";

[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    if (text) throwKPLErrorWithMessage(code, kPlace, line, text);
    throwKPLError(code, kPlace, line);
}

// Simplification of an Indexed space over an Indexed space goes at most this deep.
constexpr int kMaxDepth = 32;

shared_ptr<IDOMColor> newColour(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space, const float* v,
                                uint32_t n, const char* text) {
    shared_ptr<IDOMColor> c = createInstance<IDOMColor>(factory);
    if (!c) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__, text);
    c->setColorSpace(space, true);
    for (uint32_t i = 0; i < n; ++i) c->setComponent(uint8_t(i), v[i]);
    return c;
}

shared_ptr<IDOMColor> indexedToBase(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour, bool baseOnly,
                                    int depth);

shared_ptr<IDOMColor> deviceNToAlternate(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__, "No input colour!");
    shared_ptr<IDOMColorSpaceDeviceN> space = objectCast<IDOMColorSpaceDeviceN>(colour->getColorSpace());
    if (!space) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Passing non DeviceN space to processDeviceNColor");
    if (!space->hasNonNoneColorant()) return shared_ptr<IDOMColor>();
    shared_ptr<IDOMColorSpace> alternate = space->getAlternateSpace();
    shared_ptr<IDOMFunction> tint = space->getTintTransform();
    const uint32_t m = tint->getNumInputs(), n = tint->getNumOutputs();
    if (m > 32 || n > 32) fail(KPL_ERR_GENERAL, __LINE__, "Tint transform has too many components");
    float in[32] = {}, out[32] = {};
    for (uint32_t i = 0; i < m && i < space->getNumComponents(); ++i) in[i] = colour->getComponent(uint8_t(i));
    tint->evaluate(in, out);
    return newColour(factory, alternate, out, std::min<uint32_t>(n, alternate->getNumComponents()),
                     "Unable to create a color object");
}

shared_ptr<IDOMColor> indexedToBase(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour, bool baseOnly,
                                    int depth) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__, "No input colour!");
    shared_ptr<IDOMColorSpaceIndexed> space = objectCast<IDOMColorSpaceIndexed>(colour->getColorSpace());
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__, "Indexed color expected");
    if (depth > kMaxDepth) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color spaces nested too deeply");
    shared_ptr<IDOMColorSpace> base = space->getBaseSpace();
    shared_ptr<IDOMFunction> lookup = space->getLookupFunction();
    const uint32_t n = lookup->getNumOutputs();
    if (lookup->getNumInputs() != 1 || n > 32) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed lookup has too many components");
    const float index = colour->getComponent(0);
    const int32_t in = std::isfinite(index) && std::fabs(index) < 2147483647.0f ? int32_t(index) : 0;
    float out[32] = {};
    lookup->evaluate(&in, out);
    shared_ptr<IDOMColor> result =
        newColour(factory, base, out, std::min<uint32_t>(n, base->getNumComponents()), "Unable to allocate color object");
    if (baseOnly) return result;
    shared_ptr<IDOMColor> further;
    const int32_t type = base->getColorSpaceType();
    if (type == eDOMColorSpaceDeviceN)
        further = deviceNToAlternate(factory, result);
    else if (type == eDOMColorSpaceIndexed)
        further = indexedToBase(factory, result, false, depth + 1);
    else
        return result;
    if (further) further->setAlpha(result->getAlpha());
    return further;
}

}  // namespace

shared_ptr<IDOMColor> processDeviceNColor(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour) {
    return deviceNToAlternate(factory, colour);
}

shared_ptr<IDOMColor> processIndexedColor(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour,
                                          bool baseOnly) {
    return indexedToBase(factory, colour, baseOnly, 0);
}

static void replaceComplex(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour, bool resolveOnly) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__, "No input colour!");
    const int32_t type = colour->getColorSpace()->getColorSpaceType();
    shared_ptr<IDOMColor> result;
    if (type == eDOMColorSpaceDeviceN && !resolveOnly)
        result = deviceNToAlternate(factory, colour);
    else if (type == eDOMColorSpaceIndexed)
        result = indexedToBase(factory, colour, resolveOnly, 0);
    else
        return;
    if (result) result->setAlpha(colour->getAlpha());
    colour = result;
}

void simplifyComplexColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour) {
    replaceComplex(factory, colour, false);
}

void resolveIndexedColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour) {
    replaceComplex(factory, colour, true);
}

bool complexColorTest(const shared_ptr<IDOMColorSpaceDeviceN>& space) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint8_t count = space->getNumComponents();
    bool hasNone = false;
    CKPLVector<uint8_t> others;
    for (uint8_t i = 0; i < count; ++i) {
        if (space->getColorantName(i) == "None")
            hasNone = true;
        else
            others.push_back(i);
    }
    if (!hasNone || others.empty()) return false;
    const shared_ptr<IDOMFunction> tint = space->getTintTransform();
    if (!tint || tint->getNumInputs() != count) return false;
    const uint32_t outputs = tint->getNumOutputs();
    if (outputs == 0 || outputs > 32) return false;
    CKPLVector<float> tints(count), base(outputs), swept(outputs);
    for (uint8_t i = 0; i < count; ++i) tints[i] = 0.0f;
    tint->evaluate(tints.data(), base.data());
    for (uint8_t colorant : others) {
        bool unchanged = true;
        for (int step = 1; step < 30 && unchanged; ++step) {
            tints[colorant] = float(step) / 30.0f;
            tint->evaluate(tints.data(), swept.data());
            for (uint32_t k = 0; k < outputs; ++k)
                if (std::fabs(swept[k] - base[k]) > 1e-6f) unchanged = false;
        }
        tints[colorant] = 0.0f;
        if (unchanged) return true;
    }
    return false;
}

}  // namespace KPL
