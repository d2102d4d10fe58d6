/*
 * Reduces DeviceN and Indexed colours to simpler ones, and folds spot colorants into process
 * colours. The first part evaluates tint transforms and index lookups for a single colour,
 * following nested Indexed spaces to a fixed limit. For spot merging,
 * buildSpotToProcessConversions works out a CComplexColourConversion once, and the
 * complexColourConvert functions then apply it to components, a colour or a row of bytes; they
 * refuse a record that is not active or has no target space. The last function builds a DeviceN
 * space for a list of colorant names, taking their appearance from the DeviceN spaces found under
 * a node.
 */
#include "complexcolour.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dombase.h"
#include "domcolorspace.h"
#include "findspotcolours.h"
#include "kplerror.h"
#include "preserveblack.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\support\\complexcolour";

[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    if (text) throwKPLErrorWithMessage(code, kPlace, line, text);
    throwKPLError(code, kPlace, line);
}

// Simplification of an Indexed space over an Indexed space goes at most this deep.
constexpr int kMaxDepth = 32;

// Alpha is not set here, so callers that need the source's alpha copy it themselves. The text is
// used only when the object cannot be created.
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

// Runs the colour through its tint transform and returns it in the alternate space. A null result
// means that the space has no colorant other than None, and callers must expect it.
shared_ptr<IDOMColor> deviceNToAlternate(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__, "No input colour!");
    shared_ptr<IDOMColorSpaceDeviceN> space = objectCast<IDOMColorSpaceDeviceN>(colour->getColorSpace());
    if (!space) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Passing non DeviceN space to processDeviceNColor");
    if (!space->hasNonNoneColorant()) return shared_ptr<IDOMColor>();
    shared_ptr<IDOMColorSpace> alternate = space->getAlternateSpace();
    shared_ptr<IDOMFunction> tint = space->getTintTransform();
    const uint32_t m = tint->getNumInputs(), n = tint->getNumOutputs();
    // Both buffers below hold 32 floats and evaluate is given no sizes, so the limit has to be
    // checked before the call.
    if (m > 32 || n > 32) fail(KPL_ERR_GENERAL, __LINE__, "Tint transform has too many components");
    float in[32] = {}, out[32] = {};
    for (uint32_t i = 0; i < m && i < space->getNumComponents(); ++i) in[i] = colour->getComponent(uint8_t(i));
    tint->evaluate(in, out);
    return newColour(factory, alternate, out, std::min<uint32_t>(n, alternate->getNumComponents()),
                     "Unable to create a color object");
}

// Looks the index up and returns a colour in the base space. With baseOnly false it goes on
// through a DeviceN or Indexed base, so Indexed over DeviceN over CMYK ends as a CMYK colour. The
// result is null if that DeviceN base has no colorant other than None.
shared_ptr<IDOMColor> indexedToBase(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour, bool baseOnly,
                                    int depth) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__, "No input colour!");
    shared_ptr<IDOMColorSpaceIndexed> space = objectCast<IDOMColorSpaceIndexed>(colour->getColorSpace());
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__, "Indexed color expected");
    if (depth > kMaxDepth) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color spaces nested too deeply");
    shared_ptr<IDOMColorSpace> base = space->getBaseSpace();
    shared_ptr<IDOMFunction> lookup = space->getLookupFunction();
    const uint32_t n = lookup->getNumOutputs();
    // The lookup is handed the address of one integer and a buffer of 32 floats, so other shapes
    // are refused before evaluate runs.
    if (lookup->getNumInputs() != 1 || n > 32) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed lookup has too many components");
    const float index = colour->getComponent(0);
    // Converting a float outside the int32_t range is undefined in C++, so infinities, NaN and
    // huge values become index 0. The fraction is cut off: 3.7 looks up entry 3.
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

// Replaces the colour in place. With resolveOnly set, a DeviceN colour is left alone and an
// Indexed one goes down one level only; otherwise both are taken as far as the helpers go. Colours
// in other spaces are left untouched.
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
    // The helpers build fresh colour objects, so the alpha is carried over here, before the old
    // colour is let go. When the result is null, the caller's colour becomes null as well.
    if (result) result->setAlpha(colour->getAlpha());
    colour = result;
}

void simplifyComplexColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour) {
    replaceComplex(factory, colour, false);
}

void resolveIndexedColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour) {
    replaceComplex(factory, colour, true);
}

// True just for a DeviceN space with no colorant other than None, met directly or through Indexed
// spaces. An ordinary DeviceN space gives false. The spaces that give true are those for which
// simplifyComplexColour leaves a null colour.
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
    // Reached after 33 Indexed spaces in a row, at depths 0 to 32. As fail does not return, no
    // return value is needed.
    fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color spaces nested too deeply");
}

// Tells whether a named colorant has no visible influence on the tint transform in a space that
// also contains None colorants. Spaces with no None, or with nothing else, give false at once.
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
        // Cleared for each colorant, so only in[j] is ever non-zero, and first holds the result
        // with no ink at all.
        float in[32] = {}, first[32] = {}, out[32] = {};
        tint->evaluate(in, first);
        bool matters = false;
        // Tints 1/30 to 29/30 are tried, and the comparison is exact: one differing output in a
        // component the alternate space uses is enough to show that the colorant matters. The
        // first colorant that makes no difference gives true.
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

// --- Spot merging -----------------------------------------------------------------------

namespace KPL {

namespace {

constexpr const char* kNullResult = "Called when no processing is required or where a null result would occur";
constexpr uint32_t kMaxComponents = 32;
// Pixels converted per colour-manager call by the row path.
constexpr uint32_t kRowChunk = 4096;

bool contains(const CKPLVector<KPLSysString>& names, const KPLSysString& name) {
    for (const KPLSysString& n : names)
        if (n == name) return true;
    return false;
}

CKPLVector<KPLSysString> componentNames(const shared_ptr<IDOMColorSpace>& space) {
    CKPLVector<KPLSysString> names;
    for (uint8_t c = 0; c < space->getNumComponents(); ++c) names.push_back(space->getColorantName(c));
    return names;
}

// The record as the builder leaves it: every index and count within what
// the apply operations read and write.
bool consistent(const CComplexColourConversion& r, uint32_t targetCount) {
    // These limits cover the plain array writes of the convert functions, which do no index checks
    // of their own while looping. There are at most 4 process inputs, and the target must fit
    // buffers of 32 floats.
    if (r.outputMap.size() != r.inputCount || r.tints.size() != r.inputCount || r.processMap.size() > 4 ||
        r.processOutputCount > targetCount || targetCount > kMaxComponents || !r.colorManager || !r.factory)
        return false;
    for (int8_t e : r.processMap)
        if (e >= int32_t(r.inputCount)) return false;
    for (uint32_t i = 0; i < r.inputCount; ++i) {
        if (r.outputMap[i] >= int32_t(targetCount)) return false;
        // Tints multiply the leading process outputs, so a longer list would reach into the kept
        // spots.
        if (r.tints[i].size() > r.processOutputCount) return false;
    }
    if (r.hasProcessInput) {
        if (r.conversions.empty()) return r.processMap.size() <= targetCount;
        if (!r.processSpace || r.processSpace->getNumComponents() != 4 || r.processMap.size() != 4) return false;
        for (const auto& step : r.conversions)
            if (!step.outputSpace) return false;
        // The last step's output is read back as processOutputCount values for each pixel, so the
        // two counts must agree.
        if (r.conversions.back().outputSpace->getNumComponents() != r.processOutputCount) return false;
    }
    return true;
}

uint32_t checkedTargetCount(const CComplexColourConversion& r) {
    if (!r.active || !r.targetSpace) fail(KPL_ERR_GENERAL, __LINE__, kNullResult);
    const uint32_t t = r.targetSpace->getNumComponents();
    if (!consistent(r, t)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return t;
}

// A tint or transmittance as a byte, out-of-range values (and NaN) held to 0..1.
uint8_t toByte(float v) {
    // NaN fails the first comparison and becomes 0. Adding 0.5 below rounds to the nearest byte:
    // 0.5 scales to 127.5 and ends as 128.
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return uint8_t(v * 255.0f + 0.5f);
}

}  // namespace

CComplexColourConversion::CComplexColourConversion() = default;
CComplexColourConversion::~CComplexColourConversion() = default;

// The target is also missing when every colorant of the source was dropped, so this can throw
// after a build that succeeded.
shared_ptr<IDOMColorSpace> CComplexColourConversion::getTargetColorSpace() const {
    if (!targetSpace)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, "common\\export\\complexcolour", __LINE__,
                                 "Internal Error: Target color space missing");
    return targetSpace;
}

// Sorts each source colorant into one of four groups: process, dropped, folded into the process
// colours, or kept as a spot. processMap gives the source index for each process component,
// outputMap the target index for each kept spot, and tints the process amounts for each folded
// one.
void buildSpotToProcessConversions(CComplexColourConversion& record, IKPLClassFactory* factory,
                                   const shared_ptr<IDOMColorSpaceDeviceN>& source,
                                   const shared_ptr<IDOMColorSpace>& processSpace, bool merge,
                                   const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1>& mergeInfos,
                                   const CKPLVector<KPLSysString>& keepNames, const CKPLVector<KPLSysString>& dropNames,
                                   const CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion>& conversions,
                                   bool preserveBlack) {
    if (!factory || !source || conversions.empty()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CComplexColourConversion r;
    r.factory = factory;
    r.preserveBlack = preserveBlack;

    CKPLVector<KPLSysString> processNames;
    shared_ptr<IDOMColorSpace> ownProcess = source->getProcessColorSpace();
    // The process space is the argument if given, then the source's own if it has 4 components,
    // and otherwise DeviceCMYK. Its component names decide which source colorants count as
    // process.
    if (processSpace) {
        if (processSpace->getNumComponents() != 4) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        r.processSpace = processSpace;
        processNames = componentNames(processSpace);
    } else if (ownProcess && ownProcess->getNumComponents() == 4) {
        r.processSpace = ownProcess;
        processNames = source->getProcessComponentNames();
        if (processNames.empty())
            processNames = componentNames(ownProcess);
        else if (processNames.size() != 4)
            fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
                 "DeviceN number of process color names does not match the number of process color components");
    } else {
        r.processSpace = IDOMColorSpaceDeviceCMYK::create(factory);
        processNames = componentNames(r.processSpace);
    }

    for (const auto& step : conversions) r.conversions.push_back(step);
    const uint32_t steps = r.conversions.size();
    if (steps > 1)
        for (const auto& step : r.conversions)
            if (!step.outputSpace) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Can be true only for a single step, as longer chains were checked above. The step then
    // converts to the source's alternate space.
    if (!r.conversions[steps - 1].outputSpace) {
        shared_ptr<IDOMColorSpace> alternate = source->getAlternateSpace();
        if (alternate->getNumComponents() != 4) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        r.conversions[steps - 1].outputSpace = alternate;
    }
    for (const auto& step : r.conversions)
        if (step.outputSpace->getNumComponents() == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const shared_ptr<IDOMColorSpace> finalSpace = r.conversions[steps - 1].outputSpace;
    const uint32_t p = finalSpace->getNumComponents();

    // A chain is idle if every step's output space equals its input space, such as CMYK to CMYK.
    // Clearing it lets the convert functions copy process values rather than call the colour
    // manager.
    bool noop = true;
    shared_ptr<IDOMColorSpace> from = r.processSpace;
    for (const auto& step : r.conversions) {
        if (!step.outputSpace->equals(from, false)) {
            noop = false;
            break;
        }
        from = step.outputSpace;
    }
    if (noop) r.conversions.clear();

    // The source's own infos describe kept spots (and merge when no infos are
    // given); they are made only when needed, each costing a conversion.
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> ownInfos;
    bool haveOwnInfos = false;
    auto own = [&]() -> const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo>& {
        if (!haveOwnInfos) {
            ownInfos = source->getColorantInfos(factory, finalSpace);
            haveOwnInfos = true;
            if (ownInfos.size() != source->getNumComponents()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        }
        return ownInfos;
    };
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> merging;
    if (merge) {
        if (mergeInfos.empty())
            for (const auto& info : own()) merging.push_back(info);
        else
            merging = mergeInfos;
    }

    // The list becomes the target's colorants: p process entries first, each with full value in
    // its own component, then the kept spots. With p of 4 the second entry holds 0, 1, 0, 0.
    std::vector<IDOMColorSpaceDeviceN::CColorantInfo> list;
    for (uint32_t c = 0; c < p; ++c) {
        IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = finalSpace->getColorantName(uint8_t(c));
        info.values.resize(p, 0.0f);
        info.values[c] = 1.0f;
        list.push_back(info);
    }

    const uint32_t n = source->getNumComponents();
    if (n > kMaxComponents) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    r.inputCount = n;
    // An input left at -1 has no output index of its own, being process, dropped or folded.
    r.outputMap.resize(n, int8_t(-1));
    r.processMap.resize(4, int8_t(-1));
    r.tints.resize(n);
    bool merged = false;
    for (uint32_t i = 0; i < n; ++i) {
        const KPLSysString name = source->getColorantName(uint8_t(i));
        bool process = false;
        for (uint32_t q = 0; q < 4 && !process; ++q) {
            if (processNames[q] != name) continue;
            r.processMap[q] = int8_t(i);
            r.hasProcessInput = process = true;
        }
        // Process names are settled first, so a process colorant that is also in dropNames is
        // still treated as process.
        if (process) continue;
        if (contains(dropNames, name) || name == "None") {
            // With no output index and no tints, the input is ignored when converting. Losing a
            // colorant changes the layout of the data, so the record becomes active.
            r.active = true;
            continue;
        }
        bool folded = false;
        for (const auto& info : merging) {
            // A colorant called All and the names in keepNames are not folded; they go on to
            // become kept spots.
            if (info.name != name || name == "All" || (!keepNames.empty() && contains(keepNames, name))) continue;
            if (info.values.size() != p) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            r.tints[i] = info.values;
            r.active = merged = folded = true;
            break;
        }
        if (folded) continue;
        // The map holds signed bytes; a list that long makes no space anyway.
        if (list.size() > 127) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        r.outputMap[i] = int8_t(list.size());
        list.push_back(own()[i]);
    }

    r.processOutputCount = p;
    // Only kept spots are left, so the process entries go and every kept index drops by p: with p
    // of 4, a spot at 4 moves to 0.
    if (!r.hasProcessInput && !merged) {
        list.erase(list.begin(), list.begin() + p);
        for (int8_t& e : r.outputMap)
            if (e >= 0) e = int8_t(e - p);
        r.processOutputCount = 0;
    }
    bool removed = false;
    if (r.hasProcessInput && r.conversions.empty() && !merged) {
        // Only the process colorants the source has stay.
        for (int32_t q = int32_t(r.processMap.size()) - 1; q >= 0; --q) {
            // Going from the last entry down keeps the lower positions valid. For a source of
            // Cyan, Black and one spot, the map 0, -1, -1, 1 shrinks to 0, 1 and the spot's output
            // index falls from 4 to 2.
            if (r.processMap[uint32_t(q)] >= 0) continue;
            list.erase(list.begin() + q);
            for (int8_t& e : r.outputMap)
                if (e >= 0) --e;
            std::vector<int8_t> rest(r.processMap.begin(), r.processMap.end());
            rest.erase(rest.begin() + q);
            r.processMap.clear();
            for (int8_t e : rest) r.processMap.push_back(e);
            --r.processOutputCount;
            removed = true;
        }
    }
    // Plain copying does not set active. A record with nothing dropped, folded or converted stays
    // inactive and the convert functions refuse it, so callers must test the flag first.
    if (r.hasProcessInput && !r.conversions.empty()) r.active = true;

    if (!list.empty()) {
        // Plain process output can use the final space itself; kept spots or removed process
        // colorants need a DeviceN space.
        if (list.size() > r.processOutputCount || removed) {
            CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
            for (const auto& info : list) infos.push_back(info);
            r.targetSpace = IDOMColorSpaceDeviceN::createFromColorantInfo(factory, infos, finalSpace, nullptr);
        } else {
            r.targetSpace = finalSpace;
        }
    }
    r.colorManager = IColorManager::create(factory);
    // Assigned only at the end, so a failure on the way leaves the caller's record as it was.
    record = std::move(r);
}

// Process outputs are held as transmittance, 1 less the ink, so that inks combine by multiplying.
// Cyan 0.5 with a spot at 0.5 whose tint has cyan 0.4 gives 0.5 times 0.8, or 0.4, which leaves as
// 0.6 ink.
void complexColourConvertComponents(const CComplexColourConversion& r, const float* in, uint32_t inCapacity,
                                    float* out, uint32_t outCapacity) {
    if (!r.active || !r.targetSpace) fail(KPL_ERR_GENERAL, __LINE__, kNullResult);
    if (!in || !out) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t t = checkedTargetCount(r);
    if (inCapacity < r.inputCount || outCapacity < t) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (uint32_t c = 0; c < t; ++c) out[c] = 1.0f;
    if (r.hasProcessInput && r.conversions.empty()) {
        for (uint32_t c = 0; c < r.processMap.size(); ++c) {
            const int8_t e = r.processMap[c];
            out[c] = e < 0 ? 1.0f : 1.0f - in[uint32_t(e)];
        }
    } else if (r.hasProcessInput) {
        // Steps between spaces of any size (up to 255 components).
        float a[256] = {}, b[256] = {};
        for (uint32_t c = 0; c < 4; ++c) {
            const int8_t e = r.processMap[c];
            a[c] = e < 0 ? 0.0f : in[uint32_t(e)];
        }
        float* current = a;
        float* next = b;
        shared_ptr<IDOMColorSpace> from = r.processSpace;
        for (uint32_t j = 0; j < r.conversions.size(); ++j) {
            const auto& step = r.conversions[j];
            bool preserved = false;
            // The pure black test applies to the first step alone, where the values are still in
            // the process space. When it succeeds, the converted components are read back from the
            // colour and the colour manager is not called for that step.
            if (j == 0 && r.preserveBlack) {
                shared_ptr<IDOMColor> colour = IDOMColor::createFromArray(r.factory, from, 1.0f, current);
                if (preservePureBlack(r.factory, colour, step.outputSpace, step.value1, step.value2)) {
                    const uint8_t m = step.outputSpace->getNumComponents();
                    for (uint8_t k = 0; k < m; ++k) next[k] = colour->getComponent(k);
                    preserved = true;
                }
            }
            if (!preserved)
                r.colorManager->transformColors(1, false, from, step.outputSpace, step.value1, step.value2, current,
                                                next);
            // After the swap, current holds this step's result, ready as input for the next step
            // or as the final output.
            std::swap(current, next);
            from = step.outputSpace;
        }
        for (uint32_t c = 0; c < r.processOutputCount; ++c) out[c] = 1.0f - current[c];
    }
    // Kept spots are copied as ink, not transmittance. They lie after the process outputs, so the
    // last loop, which turns transmittance back into ink, does not touch them.
    for (uint32_t i = 0; i < r.inputCount; ++i)
        if (r.outputMap[i] >= 0) out[uint32_t(r.outputMap[i])] = in[i];
    for (uint32_t i = 0; i < r.inputCount; ++i) {
        if (r.tints[i].empty() || in[i] == 0.0f) continue;
        for (uint32_t c = 0; c < r.tints[i].size(); ++c) out[c] *= 1.0f - in[i] * r.tints[i][c];
    }
    for (uint32_t c = 0; c < r.processOutputCount; ++c) out[c] = 1.0f - out[c];
}

// The input is read in full before the result is assigned, so both may be the same pointer.
void complexColourConvertColor(const CComplexColourConversion& r, shared_ptr<IDOMColor>& result,
                               const shared_ptr<IDOMColor>& input, IKPLClassFactory* factory) {
    if (!input || !factory) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!r.active || !r.targetSpace) fail(KPL_ERR_GENERAL, __LINE__, kNullResult);
    if (r.inputCount > kMaxComponents) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    float in[kMaxComponents] = {}, out[kMaxComponents] = {};
    for (uint32_t i = 0; i < r.inputCount; ++i) in[i] = input->getComponent(uint8_t(i));
    complexColourConvertComponents(r, in, kMaxComponents, out, kMaxComponents);
    result = IDOMColor::createFromArray(factory, r.targetSpace, input->getAlpha(), out);
}

// Works on bytes as complexColourConvertComponents does on floats, with the colour manager called
// once per step for a block of pixels. With extra set, each pixel has one more byte at its end,
// copied unchanged: 5 inputs make a stride of 6.
void complexColourConvertRow(const CComplexColourConversion& r, uint32_t pixels, const uint8_t* in,
                             uint64_t inLength, uint8_t* out, uint64_t outLength, bool extra) {
    if (!r.active || !r.targetSpace) fail(KPL_ERR_GENERAL, __LINE__, kNullResult);
    if (!in || !out) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t t = checkedTargetCount(r);
    const uint32_t ex = extra ? 1 : 0, n = r.inputCount;
    const uint64_t inStride = n + ex, outStride = t + ex;
    if (inLength < inStride * pixels || outLength < outStride * pixels) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const bool chain = r.hasProcessInput && !r.conversions.empty();
    const uint32_t pc = r.processOutputCount;

    // The process values of a block of pixels go through each step in one
    // call; the results are per pixel, so blocks change no byte.
    uint32_t widest = 4;
    if (chain)
        for (const auto& step : r.conversions) widest = std::max<uint32_t>(widest, step.outputSpace->getNumComponents());
    std::vector<float> a, b;
    if (chain) {
        // The two buffers take turns as input and output, so each must have room for the widest
        // step, and for at least the 4 process inputs.
        const size_t block = size_t(std::min(pixels, kRowChunk)) * widest;
        a.resize(block);
        b.resize(block);
    }
    for (uint32_t start = 0; start < pixels; start += kRowChunk) {
        const uint32_t count = std::min(pixels - start, kRowChunk);
        const uint8_t* src = in + start * inStride;
        uint8_t* dst = out + start * outStride;
        const float* processed = nullptr;
        if (chain) {
            for (uint32_t x = 0; x < count; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    const int8_t e = r.processMap[c];
                    a[size_t(x) * 4 + c] = e < 0 ? 0.0f : float(src[x * inStride + uint32_t(e)]) / 255.0f;
                }
            float* current = a.data();
            float* next = b.data();
            shared_ptr<IDOMColorSpace> from = r.processSpace;
            for (const auto& step : r.conversions) {
                r.colorManager->transformColors(int32_t(count), false, from, step.outputSpace, step.value1,
                                                step.value2, current, next);
                std::swap(current, next);
                from = step.outputSpace;
            }
            processed = current;
        }
        for (uint32_t x = 0; x < count; ++x) {
            const uint8_t* s = src + x * inStride;
            uint8_t* d = dst + x * outStride;
            float v[kMaxComponents];
            for (uint32_t c = 0; c < t; ++c) v[c] = 1.0f;
            if (chain) {
                for (uint32_t c = 0; c < pc; ++c) v[c] = 1.0f - processed[size_t(x) * pc + c];
            } else if (r.hasProcessInput) {
                for (uint32_t c = 0; c < r.processMap.size(); ++c) {
                    const int8_t e = r.processMap[c];
                    v[c] = e < 0 ? 1.0f : 1.0f - float(s[uint32_t(e)]) / 255.0f;
                }
            }
            for (uint32_t i = 0; i < n; ++i)
                if (r.outputMap[i] >= 0) v[uint32_t(r.outputMap[i])] = float(s[i]) / 255.0f;
            for (uint32_t i = 0; i < n; ++i) {
                if (r.tints[i].empty() || s[i] == 0) continue;
                const float tint = float(s[i]) / 255.0f;
                for (uint32_t c = 0; c < r.tints[i].size(); ++c) v[c] *= 1.0f - tint * r.tints[i][c];
            }
            // Process components leave as 255 less their transmittance byte.
            for (uint32_t c = 0; c < pc; ++c) d[c] = uint8_t(255 - toByte(v[c]));
            for (uint32_t c = pc; c < t; ++c) d[c] = toByte(v[c]);
            if (ex) d[t] = s[n];
        }
    }
}

// --- DeviceN space for named colorants ------------------------------------------------------

void buildDeviceNSpaceForColorants(shared_ptr<IDOMColorSpace>& result, IKPLClassFactory* factory,
                                   const shared_ptr<IDOMColorSpace>& target, const CKPLVector<KPLSysString>& names,
                                   const shared_ptr<IDOMNode>& node) {
    if (!factory || !target || !node || names.empty()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t p = target->getNumComponents();
    if (p == 0)
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
             "Unable to determine the number of components in a target DeviceN alternate space");
    static const char* const kGray[] = {"Gray"};
    static const char* const kRGB[] = {"Red", "Green", "Blue"};
    static const char* const kCMYK[] = {"Cyan", "Magenta", "Yellow", "Black"};
    const char* const* processNames = p == 1 ? kGray : p == 3 ? kRGB : p == 4 ? kCMYK : nullptr;
    // Only targets with 1, 3 or 4 components have process names here; other counts are refused.
    if (!processNames) fail(KPL_ERR_UNSUPPORTED, __LINE__);

    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> list;
    for (uint32_t c = 0; c < p; ++c) {
        IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = processNames[c];
        info.values.resize(p, 0.0f);
        info.values[c] = 1.0f;
        list.push_back(info);
    }
    // Empty values mark a name whose look has not been found yet. The counter below follows how
    // many are left, and the search stops when it reaches zero.
    for (const KPLSysString& name : names) {
        IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = name;
        list.push_back(info);
    }
    uint32_t missing = names.size();

    CKPLVector<shared_ptr<IDOMColorSpaceDeviceN>, 1> spaces;
    findSpotColours(factory, spaces, node);
    // Colorants with a look of their own first, then every colorant.
    for (int pass = 0; pass < 2 && missing > 0; ++pass) {
        for (uint32_t s = 0; s < spaces.size() && missing > 0; ++s) {
            const shared_ptr<IDOMColorSpaceDeviceN>& space = spaces[s];
            const uint32_t count = space->getNumComponents();
            if (count == 255)
                fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid number of DeviceN color space number components");
            for (uint32_t k = 0; k < count && missing > 0; ++k) {
                shared_ptr<IDOMDeviceNColorant> colorant = space->getColorant(uint8_t(k));
                shared_ptr<IDOMFunction> tint = colorant->getTintTransform();
                shared_ptr<IDOMColorSpace> alternate = colorant->getAlternateSpace();
                if (pass == 0 && (!tint || !alternate)) continue;
                const KPLSysString& name = colorant->getName();
                if (name.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
                IDOMColorSpaceDeviceN::CColorantInfo* entry = nullptr;
                // Searching from p leaves the process entries alone, even if a colorant in the
                // document has the same name.
                for (uint32_t e = p; e < list.size() && !entry; ++e)
                    if (list[e].name == name) entry = &list[e];
                // The first colorant that gives a name its look wins; later ones find the values
                // filled and are passed over.
                if (!entry || !entry->values.empty()) continue;
                shared_ptr<IDOMColor> colour;
                // The look of a colorant is its colour at full tint, so a usable transform with
                // one input is evaluated at 1.
                if (tint && alternate && tint->getNumInputs() == 1 &&
                    alternate->getNumComponents() == tint->getNumOutputs() && tint->getNumOutputs() <= kMaxComponents) {
                    const float one = 1.0f;
                    float values[kMaxComponents] = {};
                    tint->evaluate(&one, values);
                    CKPLVector<float> v;
                    for (uint32_t c = 0; c < tint->getNumOutputs(); ++c) v.push_back(values[c]);
                    colour = IDOMColor::createFromVector(factory, alternate, 1.0f, v);
                } else {
                    // Otherwise the whole space is used, with this colorant at 1 and the rest at
                    // 0: for k of 1 in a space of three, the components are 0, 1, 0.
                    colour = createInstance<IDOMColor>(factory);
                    if (!colour) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
                    colour->setColorSpace(space, true);
                    for (uint32_t c = 0; c < count; ++c) colour->setComponent(uint8_t(c), c == k ? 1.0f : 0.0f);
                }
                colour->convertToColorSpace(target, 0, 1, factory);
                entry->values.resize(p);
                for (uint32_t c = 0; c < p; ++c) entry->values[c] = colour->getComponent(uint8_t(c));
                --missing;
            }
        }
    }
    // Names found in no space still need p values, so they take the components of a newly made
    // colour in the target space.
    for (uint32_t e = p; e < list.size() && missing > 0; ++e) {
        if (!list[e].values.empty()) continue;
        shared_ptr<IDOMColor> blank = createInstance<IDOMColor>(factory);
        if (!blank) fail(KPL_ERR_UNDEFINED, __LINE__);
        blank->setColorSpace(target, true);
        list[e].values.resize(p);
        for (uint32_t c = 0; c < p; ++c) list[e].values[c] = blank->getComponent(uint8_t(c));
    }
    result = IDOMColorSpaceDeviceN::createFromColorantInfo(factory, list, target, nullptr);
}

}  // namespace KPL
