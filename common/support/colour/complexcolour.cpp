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

bool isComplexColourSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> s = space;
    // An Indexed space over an Indexed space is malformed; the walk is bounded all the same.
    for (int depth = 0; depth <= kMaxDepth; ++depth) {
        const int32_t type = s->getColorSpaceType();
        if (type == eDOMColorSpaceDeviceN) {
            shared_ptr<IDOMColorSpaceDeviceN> deviceN = objectCast<IDOMColorSpaceDeviceN>(s);
            return deviceN && !deviceN->hasNonNoneColorant();
        }
        if (type != eDOMColorSpaceIndexed) return false;
        shared_ptr<IDOMColorSpaceIndexed> indexed = objectCast<IDOMColorSpaceIndexed>(s);
        if (!indexed) return false;
        s = indexed->getBaseSpace();
        if (!s) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color spaces nested too deeply");
}

bool hasIgnoredDeviceNColorant(const shared_ptr<IDOMColorSpaceDeviceN>& space) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t n = space->getNumComponents();
    uint32_t none = 0;
    for (uint32_t j = 0; j < n; ++j)
        if (space->getColorantName(uint8_t(j)) == "None") ++none;
    if (none == 0 || none == n) return false;
    shared_ptr<IDOMFunction> tint = space->getTintTransform();
    const uint32_t inputs = tint->getNumInputs(), outputs = tint->getNumOutputs();
    if (inputs > 32 || outputs > 32) fail(KPL_ERR_GENERAL, __LINE__, "Tint transform has too many components");
    const uint32_t m = std::min<uint32_t>(outputs, space->getAlternateSpace()->getNumComponents());
    for (uint32_t j = 0; j < n && j < inputs; ++j) {
        if (space->getColorantName(uint8_t(j)) == "None") continue;
        float in[32] = {}, first[32] = {}, out[32] = {};
        tint->evaluate(in, first);
        bool matters = false;
        for (uint32_t t = 1; t < 30 && !matters; ++t) {
            in[j] = float(t) / 30.0f;
            tint->evaluate(in, out);
            for (uint32_t k = 0; k < m; ++k) matters = matters || out[k] != first[k];
        }
        if (!matters) return true;
    }
    return false;
}

}  // namespace KPL
