// Device-space intercepts and colour scenarios.
#include "vkrcolour.h"

#include <cstring>

#include "complexcolour.h"
#include "kplerror.h"
#include "kplhash.h"
#include "naivecolourconversions.h"
#include "preserveblack.h"
#include "vkrbuildscenestate.h"
#include "vulkanif.h"

namespace TulnOrvo {

namespace {

// Decides how colours of one source space reach the channels of a scene, and carries that decision
// out. An intercepts object fixes which real spaces the device spaces stand for. getColourScenario
// hashes a request into a key and, on a cache miss, builds a scenario whose init picks one kind, a
// channel remap and a mask. The output methods then switch on that kind: getOutputColour handles
// colour objects, convertComponents raw floats, and getOverprintMask the channels to write. Both
// conversion paths go back to the intercepts for device-space tests and substitution.
constexpr const char* kPlace = kVkRColourPlace;

// The default argument is evaluated at the call, so the error carries the line of the failed check
// and not this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

// Dereferences the space without a check, so callers test for null first.
int32_t typeOf(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) { return space->getColorSpaceType(); }
// Indexed and DeviceN values are palette indices or tints that need resolving first, so neither
// kind has an intercept.
bool isComplex(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) {
    const int32_t t = typeOf(space);
    return t == KPL::eDOMColorSpaceIndexed || t == KPL::eDOMColorSpaceDeviceN;
}

}  // namespace

uint64_t hashColourSpace(KPL::IDOMColorSpace* space) {
    if (!space) badArguments();
    uint64_t hash = 0;
    if (!space->computeHash(hash)) throwVornInternalError("Internal Error: Could not hash color space", kPlace);
    return hash;
}

// --- Intercepts ---------------------------------------------------------------------------

KPL::shared_ptr<CVkRColourIntercepts> CVkRColourIntercepts::create(
    KPL::IKPLClassFactory* factory, bool usingOutputIntent, const KPL::shared_ptr<KPL::IDOMColorSpace>& processSpace) {
    if (!factory || !processSpace) badArguments();
    KPL::shared_ptr<CVkRColourIntercepts> c = KPL::makeObject<CVkRColourIntercepts>();
    c->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    c->m_colourManager = KPL::IColorManager::create(factory);
    c->m_grayToK = c->m_colourManager->getGrayToK();
    c->m_graySpace = c->m_colourManager->getGraySubstitute();
    c->m_rgbSpace = c->m_colourManager->getRGBSubstitute();
    c->m_cmykSpace = c->m_colourManager->getCMYKSubstitute();
    // The process space replaces the default of its component count only if it is not itself the
    // plain device space; otherwise intercept() would map that device space to itself. A
    // four-component process space of another type becomes the CMYK intercept, while DeviceCMYK
    // leaves the substitute in place. Counts other than 1, 3 and 4 are refused, but only when an
    // output intent is in use.
    if (usingOutputIntent) {
        const int32_t type = typeOf(processSpace);
        switch (processSpace->getNumComponents()) {
            case 1:
                if (type != KPL::eDOMColorSpaceDeviceGray) c->m_graySpace = processSpace;
                break;
            case 3:
                if (type != KPL::eDOMColorSpaceDeviceRGB) c->m_rgbSpace = processSpace;
                break;
            case 4:
                if (type != KPL::eDOMColorSpaceDeviceCMYK) c->m_cmykSpace = processSpace;
                break;
            default: badArguments();
        }
    }
    // Hashed only after the output intent has had its say, since the device tests compare against
    // these values and scenario keys include the combined hash. m_grayToK is not part of m_hash;
    // the scenario key adds it separately.
    c->m_grayHash = hashColourSpace(c->m_graySpace.get());
    c->m_rgbHash = hashColourSpace(c->m_rgbSpace.get());
    c->m_cmykHash = hashColourSpace(c->m_cmykSpace.get());
    c->m_hash = 0;
    KPL::hashValue64(c->m_grayHash, &c->m_hash);
    KPL::hashValue64(c->m_rgbHash, &c->m_hash);
    KPL::hashValue64(c->m_cmykHash, &c->m_hash);
    return c;
}

// A single substitution step: the result is not looked up again.
KPL::shared_ptr<KPL::IDOMColorSpace> CVkRColourIntercepts::intercept(
    const KPL::shared_ptr<KPL::IDOMColorSpace>& space) const {
    if (!space || isComplex(space)) badArguments();
    switch (typeOf(space)) {
        case KPL::eDOMColorSpaceDeviceGray: return m_graySpace;
        case KPL::eDOMColorSpaceDeviceRGB: return m_rgbSpace;
        case KPL::eDOMColorSpaceDeviceCMYK: return m_cmykSpace;
        default: return space;
    }
}

// True for the device space itself and also for a space that hashes like its intercept, so the
// process space of an output intent counts as the device space it replaces.
bool CVkRColourIntercepts::isDeviceSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                         uint32_t deviceType) const {
    if (!space || deviceType > kDeviceCMYK) badArguments();
    // The device types are numbered as the DOM's colour-space types 0 to 2.
    if (typeOf(space) == int32_t(deviceType)) return true;
    const uint64_t hash = hashColourSpace(space.get());
    // Ordered by EDeviceType (RGB, gray, CMYK), not in the order the members are declared;
    // changing either order alone would make the lookup compare with the wrong intercept.
    const uint64_t wanted[3] = {m_rgbHash, m_grayHash, m_cmykHash};
    return hash == wanted[deviceType];
}

bool CVkRColourIntercepts::isDeviceOrIntercept(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) const {
    if (!space) badArguments();
    const int32_t type = typeOf(space);
    // A range test, which relies on the three device types being numbered without a gap from RGB
    // to CMYK.
    if (type >= KPL::eDOMColorSpaceDeviceRGB && type <= KPL::eDOMColorSpaceDeviceCMYK) return true;
    const uint64_t hash = hashColourSpace(space.get());
    return hash == m_grayHash || hash == m_rgbHash || hash == m_cmykHash;
}

bool CVkRColourIntercepts::isSameSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& a,
                                       const KPL::shared_ptr<KPL::IDOMColorSpace>& b, bool strict) const {
    if (!a || !b) badArguments();
    // Complex spaces must leave here even when strict is false, because intercept() refuses them.
    // Identical pointers skip the structural comparison.
    if (strict || isComplex(a) || isComplex(b)) return a.get() == b.get() || a->equals(b, true);
    // With both sides substituted, DeviceGray and the gray intercept are the same space here,
    // though a strict comparison looks at them as they are.
    KPL::shared_ptr<KPL::IDOMColorSpace> ia = intercept(a), ib = intercept(b);
    return ia.get() == ib.get() || ia->equals(ib, true);
}

// Works on a local pointer and assigns it to colour only on success, so a failure leaves the
// caller's pointer as it was. The cheap exits come first, then DeviceN is reduced to a simpler
// space, and one of three conversions finishes the job. Naive conversion and black preservation
// exclude each other.
void CVkRColourIntercepts::convertColour(KPL::shared_ptr<KPL::IDOMColor>& colour,
                                         const KPL::shared_ptr<KPL::IDOMColorSpace>& target, int32_t intent,
                                         int32_t blackPointCompensation, bool naive, bool preserveBlack) const {
    if (!colour || !target || (naive && preserveBlack)) badArguments();
    KPL::IKPLClassFactory* factory = m_factory.get();
    KPL::shared_ptr<KPL::IDOMColor> work = colour;
    // Resolved before the comparison below, so that the base colour is compared with the target
    // and not the palette space.
    if (typeOf(work->getColorSpace()) == KPL::eDOMColorSpaceIndexed) KPL::resolveIndexedColour(factory, work);
    if (!work) badArguments();
    // The colour keeps its own space here: it may come back tagged with an intercept where the
    // target is the device space, or the reverse.
    if (isSameSpace(work->getColorSpace(), target, false)) {
        colour = work;
        return;
    }
    // The steps below change the object in place. If resolving an index has already put another
    // object in work, no clone is needed; otherwise the caller's object would be altered.
    if (work.get() == colour.get()) {
        work = KPL::cloneAs<KPL::IDOMColor>(colour, factory);
        if (!work) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // Tried before DeviceN is simplified and before any colour management; when it succeeds, its
    // result is final.
    if (preserveBlack && KPL::preservePureBlack(factory, work, target, intent, blackPointCompensation)) {
        colour = work;
        return;
    }
    if (typeOf(work->getColorSpace()) == KPL::eDOMColorSpaceDeviceN) {
        // Alpha is saved because the simplification may replace the colour object; it is put back
        // afterwards.
        const float alpha = work->getAlpha();
        KPL::simplifyComplexColour(factory, work);
        if (!work) {
            // Every colorant is None: nothing of it shows.
            work = KPL::createInstance<KPL::IDOMColor>(factory);
            if (!work) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            work->setColorSpace(target, true);
            work->setAlpha(0.0f);
            colour = work;
            return;
        }
        work->setAlpha(alpha);
    }
    // Read again here, since simplifying a DeviceN colour gives it a different space.
    KPL::shared_ptr<KPL::IDOMColorSpace> space = work->getColorSpace();
    if (naive) {
        if (space->getNumComponents() == target->getNumComponents())
            work->setColorSpace(target, false);  // no formula between equal counts: the values stand
        else
            KPL::naiveConvertColor(work, target);
    } else if (m_grayToK && isDeviceGray(space) && isDeviceCMYK(target)) {
        // Gray is read before the switch to the target, because afterwards component 0 belongs to
        // the CMYK colour. Gray 0.25 gives black 0.75.
        const float g = work->getComponent(0);
        work->setColorSpace(target, true);
        work->setComponent(3, 1.0f - g);
    } else {
        // Relabels the values with the intercept without changing them, so that the conversion
        // starts from the space the device space stands for. The result is likewise in the
        // target's intercept, which can differ from the target object passed in. An Indexed or
        // DeviceN target is refused by intercept() here.
        KPL::shared_ptr<KPL::IDOMColorSpace> from = intercept(space);
        if (from.get() != space.get()) work->setColorSpace(from, false);
        work->convertToColorSpace(intercept(target), uint32_t(blackPointCompensation), uint32_t(intent), factory);
    }
    colour = work;
}

// --- Scenarios ------------------------------------------------------------------------------

void CVkRColourScenario::fail(const char* text, int line) { throwVornInternalError(text, kPlace, line); }

// Whatever init and the choose methods read to reach a decision has to be hashed here as well; an
// input left out would let two different requests share one cached scenario. A null target is
// caught by hashColourSpace, before init dereferences it.
uint64_t CVkRColourScenario::key(const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                 const CVkRBuildSceneState& state, const CVkRIntentSettings& settings, bool overprint,
                                 bool overprintMode, bool preserveBlack) {
    if (!sourceSpace || !state.processColourSpace || !state.intercepts) badArguments();
    KPL::shared_ptr<KPL::IDOMColorSpace> target = state.targetColourSpace();
    uint64_t key = 0;
    KPL::hashValue64(hashColourSpace(sourceSpace.get()), &key);
    KPL::hashValue64(hashColourSpace(target.get()), &key);
    KPL::hashValue64(hashColourSpace(state.processColourSpace.get()), &key);
    const uint8_t grayToK = state.intercepts->getGrayToK() ? 1 : 0;
    KPL::hashValue64(grayToK, &key);
    KPL::hashValue64(state.naiveDeviceConversions, &key);
    KPL::hashValue64(state.intercepts->getHash(), &key);
    for (const auto* set : {&state.processColorants, &state.separationColorants, &state.knownColorants})
        if (*set) (*set)->addHashTo(key);
    KPL::hashValue64(state.makeAlpha, &key);
    const uint8_t intentSet = settings.intentSet ? 1 : 0;
    KPL::hashValue64(intentSet, &key);
    // The intent counts only when set. Otherwise init takes the target's own intent, and a
    // leftover value in settings must not split the cache.
    if (settings.intentSet) KPL::hashValue64(settings.intent, &key);
    KPL::hashValue64(settings.blackPointCompensation, &key);
    const uint8_t flags[3] = {uint8_t(overprint), uint8_t(overprintMode), uint8_t(preserveBlack)};
    for (uint8_t f : flags) KPL::hashValue64(f, &key);
    return key;
}

KPL::shared_ptr<CVkRColourScenario> CVkRColourScenario::make(uint64_t key,
                                                             const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                                             const CVkRBuildSceneState& state,
                                                             const CVkRIntentSettings& settings, bool overprint,
                                                             bool overprintMode, bool preserveBlack) {
    KPL::shared_ptr<CVkRColourScenario> s = KPL::makeObject<CVkRColourScenario>();
    s->m_key = key;
    s->init(sourceSpace, state, settings, overprint, overprintMode, preserveBlack);
    return s;
}

// Settles the scenario in a fixed order: unwrap Indexed, choose a kind, fetch the tint transform,
// perhaps switch to naive conversion, and finally build white. Each step depends on results of the
// ones before.
void CVkRColourScenario::init(const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                              const CVkRBuildSceneState& state, const CVkRIntentSettings& settings, bool overprint,
                              bool overprintMode, bool preserveBlack) {
    if (!sourceSpace || !state.intercepts || !state.processColourSpace) badArguments();
    // The array has no initializer of its own, and -1 means that no source component feeds the
    // channel.
    m_remap.fill(-1);
    m_intercepts = state.intercepts;
    m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(m_intercepts->getFactory());
    m_colourManager = m_intercepts->getColourManager();
    m_source = sourceSpace;
    m_target = state.targetColourSpace();
    m_makeAlpha = state.makeAlpha != 0;
    m_preserveBlack = preserveBlack;
    m_intent = settings.intentSet ? settings.intent : m_target->getRenderingIntent();
    m_blackPointCompensation = settings.blackPointCompensation;
    m_kind = PassThrough;

    if (typeOf(m_source) == KPL::eDOMColorSpaceIndexed) {
        // A provisional kind, which stands only if the base space needs no further treatment; the
        // choose methods may overwrite it. From here on m_source is the base space, so
        // convertComponents expects the base's component count and not a single index.
        m_kind = ResolveIndexed;
        KPL::shared_ptr<KPL::IDOMColorSpaceIndexed> indexed = KPL::objectCast<KPL::IDOMColorSpaceIndexed>(m_source);
        if (!indexed) badArguments();
        m_source = indexed->getBaseSpace();
        if (!m_source) badArguments();
    }
    if (typeOf(m_source) == KPL::eDOMColorSpaceDeviceN) {
        KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> deviceN = KPL::objectCast<KPL::IDOMColorSpaceDeviceN>(m_source);
        if (!deviceN) badArguments();
        // With only None colorants there is nothing to paint, whatever the overprint setting, so
        // no kind is chosen and the later steps are skipped.
        if (!deviceN->hasNonNoneColorant()) {
            m_kind = NoPaint;
            return;
        }
        chooseDeviceN(state, overprint);
        // Only a conversion goes through the alternate space. For the other kinds both members
        // stay null, which the naive test below relies on.
        if (m_kind == Convert) {
            m_tintTransform = deviceN->getTintTransform();
            m_alternateSpace = deviceN->getAlternateSpace();
        }
    } else {
        chooseOther(state, overprint, overprintMode);
    }
    // For DeviceN the space that matters is the alternate one, as the tint transform delivers its
    // values there. If either end is neither a device space nor an intercept, the managed
    // conversion is kept even though naive conversions were asked for.
    if (m_kind == Convert && state.naiveDeviceConversions && m_intercepts->isDeviceOrIntercept(m_target) &&
        m_intercepts->isDeviceOrIntercept(m_alternateSpace ? m_alternateSpace : m_source))
        m_kind = NaiveConvert;
    if (m_kind == White || m_kind == AlphaOnly) setWhite();
}

// Tries to send each colorant straight to a channel. With separations the channels are those of
// the separation set, otherwise those of the process set. For separations with Orange at index 0
// and a source of Cyan and Orange, where Cyan is a process colorant, m_remap[0] becomes 1 and the
// other entries stay -1. With overprint the mask is then 1, 0, 0, 0.
void CVkRColourScenario::chooseDeviceN(const CVkRBuildSceneState& state, bool overprint) {
    const uint8_t count = m_source->getNumComponents();
    const CVkRColorantNameSet* separations = state.separationColorants.get();
    const CVkRColorantNameSet* process = state.processColorants.get();
    const CVkRColorantNameSet* known = state.knownColorants.get();
    auto index = [](const CVkRColorantNameSet* set, const KPL::KPLSysString& name) {
        return set ? set->indexOf(name) : -1;
    };
    bool allKnown = true, anyMapped = false, invert = false;
    // Stops at the first unknown colorant, since one is enough to rule out a remap. Entries made
    // until then stay in m_remap but are not used by the kinds chosen in that case.
    for (uint8_t i = 0; i < count && allKnown; ++i) {
        const KPL::KPLSysString name = m_source->getColorantName(i);
        if (name == "None") continue;
        // Only a lone All reaches every channel; next to other colorants it is looked up like an
        // ordinary name.
        if (name == "All" && count == 1) {
            for (int c = 0; c < 4; ++c) m_remap[c] = int8_t(i);
            anyMapped = true;
            // In a gray or RGB process space more colorant means a lower value, so the tint is
            // inverted: a tint of 0.8 becomes 0.2 in each channel. With four process components or
            // with separations the tint is used as it is.
            if (!separations) invert = state.processColourSpace->getNumComponents() != 4;
            continue;
        }
        const CVkRColorantNameSet* mapping = separations ? separations : process;
        const int32_t c = index(mapping, name);
        if (c >= 0) {
            // Mask and overprint code handle four channels, so an index of 4 or more cannot be
            // expressed.
            if (c >= 4) fail("Internal Error: spot remap component index out of range");
            // If two colorants name the same channel, the later one wins.
            m_remap[c] = int8_t(i);
            // A colorant known elsewhere has no channel here but does not spoil the remap; it is
            // simply left out.
            anyMapped = true;
        } else if (!((separations && index(process, name) >= 0) || index(known, name) >= 0)) {
            allKnown = false;
        }
    }
    // How to leave the channels alone: AlphaOnly still yields a colour with its alpha, with all
    // channels masked, whereas NoPaint yields no colour at all.
    const int32_t masked = m_makeAlpha ? AlphaOnly : NoPaint;
    if (allKnown && anyMapped) {
        m_kind = invert ? RemapInverted : Remap;
        // Without overprint the mask stays all 1, so unmapped channels are written with 0 and
        // knock out what lies beneath. With overprint they keep their contents.
        if (overprint)
            for (int c = 0; c < 4; ++c)
                if (m_remap[c] == -1) m_channelMask[c] = 0.0f;
    } else if (allKnown) {
        // All colorants are known but none belongs to this scene: overprinting leaves it
        // untouched, otherwise the area is cleared to white.
        m_kind = overprint ? masked : White;
    } else {
        // An unknown colorant is converted through the alternate space, but only into process
        // channels. Separation channels have nothing to receive it and are cleared or left alone.
        m_kind = !separations ? Convert : (overprint ? masked : White);
    }
}

// Handles sources other than DeviceN. If no branch applies, the kind from init stands:
// PassThrough, or ResolveIndexed for a palette source.
void CVkRColourScenario::chooseOther(const CVkRBuildSceneState& state, bool overprint, bool overprintMode) {
    // Such a source names no spot colorant, so in separation channels it can only clear or leave
    // alone.
    if (state.separationColorants) {
        m_kind = overprint ? (m_makeAlpha ? AlphaOnly : NoPaint) : White;
        return;
    }
    if (typeOf(m_target) == KPL::eDOMColorSpaceDeviceN)
        fail("Internal Error: Have DeviceN as a target, but not generating spots");
    // Must come before the comparison of spaces, which would find gray and CMYK different and
    // choose a managed conversion. The remap feeds black from 1 - gray: gray 0.3 gives 0, 0, 0,
    // 0.7.
    if (m_intercepts->getGrayToK() && m_intercepts->isDeviceGray(m_source) && m_intercepts->isDeviceCMYK(m_target)) {
        m_kind = RemapInverted;
        m_remap[0] = m_remap[1] = m_remap[2] = -1;
        m_remap[3] = 0;
    } else if (!m_intercepts->isSameSpace(m_source, m_target, false)) {
        m_kind = Convert;
    } else if (overprint && overprintMode && m_intercepts->isDeviceCMYK(m_target)) {
        m_kind = OverprintCMYK;
    }
}

// White is no ink (0) in CMYK and DeviceN targets and full light (1) in the others. It is kept
// both as a float for convertComponents and as an opaque colour object for getOutputColour.
void CVkRColourScenario::setWhite() {
    const uint8_t n = m_target->getNumComponents();
    if (n < 1 || n > 4) fail("Internal Error: Unexpected number of destination components");
    m_whiteValue = (typeOf(m_target) == KPL::eDOMColorSpaceDeviceN || n == 4) ? 0.0f : 1.0f;
    const float values[4] = {m_whiteValue, m_whiteValue, m_whiteValue, m_whiteValue};
    m_white = KPL::IDOMColor::createFromArray(m_factory.get(), m_target, 1.0f, values);
}

// Callers check getKind() for NoPaint first, as there is no colour to return in that case.
// Pass-through kinds hand back the caller's own object.
KPL::shared_ptr<KPL::IDOMColor> CVkRColourScenario::getOutputColour(const KPL::shared_ptr<KPL::IDOMColor>& colour) const {
    if (!colour) badArguments();
    KPL::IKPLClassFactory* factory = m_factory.get();
    switch (m_kind) {
        case PassThrough:
        case OverprintCMYK: return colour;
        case ResolveIndexed: {
            KPL::shared_ptr<KPL::IDOMColor> c = colour;
            KPL::resolveIndexedColour(factory, c);
            return c;
        }
        case Remap:
        case RemapInverted: {
            KPL::shared_ptr<KPL::IDOMColor> c = colour;
            KPL::resolveIndexedColour(factory, c);
            if (!c) badArguments();
            const uint8_t n = m_target->getNumComponents();
            const uint8_t in = c->getColorSpace()->getNumComponents();
            // Channels without a source keep 0 even when inverted, because the inversion applies
            // only to mapped components.
            float values[32] = {};
            for (uint8_t i = 0; i < n && i < 32; ++i) {
                const int8_t r = i < m_remap.size() ? m_remap[i] : -1;
                if (r < 0) continue;
                // The count comes from the colour actually passed, which may not match the source
                // space the remap was made for.
                if (r >= in) fail("Internal Error: Remap out of bounds");
                const float v = c->getComponent(uint8_t(r));
                values[i] = m_kind == RemapInverted ? 1.0f - v : v;
            }
            return KPL::IDOMColor::createFromArray(factory, m_target, c->getAlpha(), values);
        }
        case Convert: {
            KPL::shared_ptr<KPL::IDOMColor> c = colour;
            m_intercepts->convertColour(c, m_target, m_intent, m_blackPointCompensation, false, m_preserveBlack);
            return c;
        }
        case NaiveConvert: {
            KPL::shared_ptr<KPL::IDOMColor> c = colour;
            // Black preservation is switched off, because convertColour refuses it together with
            // naive conversion.
            m_intercepts->convertColour(c, m_target, m_intent, m_blackPointCompensation, true, false);
            return c;
        }
        case NoPaint: fail("Internal Error: Asked for an output color when no painting should occur");
        case White:
        case AlphaOnly: {
            if (!m_white) fail("Internal Error: White color not initialized");
            // The stored white is opaque and shared by all users of the scenario, so any other
            // alpha needs a clone of its own.
            if (colour->getAlpha() == 1.0f) return m_white;
            KPL::shared_ptr<KPL::IDOMColor> c = KPL::cloneAs<KPL::IDOMColor>(m_white, factory);
            if (!c) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            c->setAlpha(colour->getAlpha());
            return c;
        }
        default: fail("Internal Error: Unexpected conversion type!");
    }
}

// Does for raw values what getOutputColour does for colour objects, without alpha and without the
// black preservation step. The counts must match target and source exactly. The two buffers must
// not overlap: a remap may write out[0] before it reads in[0] for a later channel.
void CVkRColourScenario::convertComponents(float* out, uint32_t outCount, const float* in, uint32_t inCount) const {
    if (!m_source || !m_target || !m_colourManager) fail("Internal Error: Uninitialized scenario");
    if (!out || !in || outCount != m_target->getNumComponents() || inCount != m_source->getNumComponents())
        badArguments();
    switch (m_kind) {
        case PassThrough:
        case OverprintCMYK:
            if (inCount != outCount) badArguments();
            std::memcpy(out, in, size_t(inCount) * sizeof(float));
            return;
        case ResolveIndexed: fail("Internal Error: Asked for an output color for an indexed case where prohibited");
        case Remap:
        case RemapInverted:
            for (uint32_t i = 0; i < outCount; ++i) {
                // Channels past the end of the remap table count as unmapped and get 0.
                const int8_t r = i < m_remap.size() ? m_remap[i] : -1;
                if (r < 0) {
                    out[i] = 0.0f;
                    continue;
                }
                if (uint32_t(r) >= inCount) fail("Internal Error: Remap out of bounds");
                out[i] = m_kind == RemapInverted ? 1.0f - in[r] : in[r];
            }
            return;
        case Convert:
        case NaiveConvert: {
            float tinted[32] = {};
            const float* values = in;
            KPL::shared_ptr<KPL::IDOMColorSpace> space = m_source;
            if (m_tintTransform) {
                // Checked before evaluating, as the transform writes its outputs into the 32-entry
                // buffer.
                if (m_tintTransform->getNumOutputs() > 32) badArguments();
                // The alternate space is already the target, or the same by intercept, so the tint
                // result is final and no colour transform is applied to it.
                if (m_intercepts->isSameSpace(m_alternateSpace, m_target, false)) {
                    m_tintTransform->evaluate(in, tinted);
                    std::memcpy(out, tinted, size_t(outCount) * sizeof(float));
                    return;
                }
                m_tintTransform->evaluate(in, tinted);
                // From here the tint result is the input and the alternate space is its space;
                // without a transform the source values are used directly.
                values = tinted;
                space = m_alternateSpace;
            }
            if (m_kind == NaiveConvert) {
                if (space->getNumComponents() == m_target->getNumComponents())
                    std::memcpy(out, values, size_t(outCount) * sizeof(float));
                else
                    KPL::naiveConvertRowFloat(1, 0, space, m_target, values, out);
                return;
            }
            // A plain gray source is already a RemapInverted scenario, so this serves tints whose
            // alternate space is gray. A tint result of 0.4 gives black 0.6.
            if (m_intercepts->getGrayToK() && m_intercepts->isDeviceGray(space) &&
                m_intercepts->isDeviceCMYK(m_target)) {
                // Gray as black ink only, without colour management.
                out[0] = out[1] = out[2] = 0.0f;
                out[3] = 1.0f - values[0];
                return;
            }
            m_colourManager->transformColors(1, false, m_intercepts->intercept(space), m_intercepts->intercept(m_target),
                                             m_intent, m_blackPointCompensation, values, out);
            return;
        }
        case NoPaint: fail("Internal Error: Asked for an output color when all colorants are None");
        case White:
        case AlphaOnly:
            for (uint32_t i = 0; i < outCount; ++i) out[i] = m_whiteValue;
            return;
        default: fail("Internal Error: Unexpected conversion type!");
    }
}

// Fills four floats. Only OverprintCMYK looks at the colour; for the other kinds the mask is
// settled by the scenario alone, though a null colour is still refused.
bool CVkRColourScenario::getOverprintMask(const KPL::shared_ptr<KPL::IDOMColor>& colour, float* mask) const {
    if (!colour || !mask) badArguments();
    switch (m_kind) {
        case OverprintCMYK: {
            KPL::shared_ptr<KPL::IDOMColor> c = colour;
            KPL::resolveIndexedColour(m_factory.get(), c);
            if (!c || c->getColorSpace()->getNumComponents() != 4)
                fail("Internal Error: Expected to get a DeviceCMYK (or intercept) color here");
            bool any = false;
            for (uint8_t i = 0; i < 4; ++i) {
                // A component of exactly 0 leaves its channel alone. The colour 0, 0.5, 0, 1 gives
                // the mask 0, 1, 0, 1 and returns true.
                const bool zero = c->getComponent(i) == 0.0f;
                mask[i] = zero ? 0.0f : 1.0f;
                any = any || zero;
            }
            return any;
        }
        case Remap:
        case RemapInverted: return getRemapMask(mask);
        // No channel is written, so the white supplied by getOutputColour has no effect on the
        // colour channels.
        case AlphaOnly:
            for (int i = 0; i < 4; ++i) mask[i] = 0.0f;
            return true;
        case PassThrough:
        case ResolveIndexed:
        case Convert:
        case NaiveConvert:
        case NoPaint:
        case White:
            for (int i = 0; i < 4; ++i) mask[i] = 1.0f;
            return false;
        default: fail("Internal Error: Unpexpected color scenario type");
    }
}

// The mask was fixed by chooseDeviceN and needs no colour. Gray mapped to black ink leaves it at
// all 1, so this returns false there.
bool CVkRColourScenario::getRemapMask(float* mask) const {
    if (!mask) badArguments();
    if (m_kind != Remap && m_kind != RemapInverted) fail("Internal Error: Called when not remapping");
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        mask[i] = m_channelMask[i];
        any = any || m_channelMask[i] == 0.0f;
    }
    return any;
}

// One entry per target component, -1 where nothing feeds it; gray to black ink gives -1, -1, -1,
// 0. The vector does not tell whether values are inverted, so callers also need getKind().
void CVkRColourScenario::getRemap(KPL::CKPLVector<int8_t>& remap) const {
    if (m_kind != Remap && m_kind != RemapInverted)
        fail("Internal Error: getRemap() called for non-remap scenario");
    const uint32_t n = m_target->getNumComponents();
    remap.resize(n);
    for (uint32_t i = 0; i < n; ++i) remap[i] = i < m_remap.size() ? m_remap[i] : int8_t(-1);
}

KPL::shared_ptr<KPL::IDOMColor> CVkRColourScenario::getWhiteColor() const {
    if (m_kind != White && m_kind != AlphaOnly) fail("Internal Error: getWhiteColor() called for non-white scenario");
    if (!m_white) fail("Internal Error: White color not initialized");
    // This is the scenario's shared object; a caller that needs another alpha has to clone it.
    return m_white;
}

KPL::shared_ptr<KPL::IDOMColorSpace> CVkRColourScenario::getTargetColorSpace() const {
    if (!m_target) fail("Internal Error: Color scenario is not initialized");
    // The target as requested, not its intercept.
    return m_target;
}

// Threads that miss on the same key at once may each build a scenario. They are made from equal
// inputs, so it does not matter which one the cache keeps. If making one throws, nothing is put.
KPL::shared_ptr<CVkRColourScenario> getColourScenario(CVkRColourScenarioCache& cache,
                                                      const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                                      const CVkRBuildSceneState& state,
                                                      const CVkRIntentSettings& settings, bool overprint,
                                                      bool overprintMode, bool preserveBlack) {
    if (!sourceSpace || !state.scene || !state.processColourSpace || !state.intercepts) badArguments();
    const uint64_t key =
        CVkRColourScenario::key(sourceSpace, state, settings, overprint, overprintMode, preserveBlack);
    KPL::shared_ptr<CVkRColourScenario> scenario;
    if (cache.find(key, scenario)) {
        if (!scenario) throwVornInternalError("Internal Error: Null color scenario found in cache", kPlace);
        return scenario;
    }
    scenario = CVkRColourScenario::make(key, sourceSpace, state, settings, overprint, overprintMode, preserveBlack);
    cache.put(key, scenario, 1);
    return scenario;
}

}  // namespace TulnOrvo
