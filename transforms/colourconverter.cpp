// The colour converter: options, the conversion-step stack, colours, the
// node hooks that shape the stack, images, brushes and shadings.
#include "colourconverter-priv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "complexcolour.h"
#include "convertindexedspace.h"
#include "kplbuffer.h"
#include "kplcolormanager.h"
#include "kplplatform.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "preserveblack.h"
#include "pvalue.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Converts colours by walking the step stack from the innermost blending space out to the target,
// where each step hands its own intent and black point compensation to the next. transform gives
// every node a record, the page and group hooks push levels, and the colour, image and brush
// routines read them. With spot options set or spots retained, DeviceN content first tries the
// spot path; what that declines goes through needsConversion and the step loop. Unchanged input
// comes back as the same pointer, which the brush hooks compare to decide whether to clone. A null
// colour or sub-brush makes the tiling or masked brush around it null.
constexpr const char* kPlace = kColourConverterPlace;

// The default argument is evaluated at the call, so the reported line is the caller's and not this
// one.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }
[[noreturn]] void fail(int code, std::string_view message, int line = __builtin_LINE()) {
    transformFail(code, kPlace, line, message);
}

constexpr const char* kStepsMissing = "Internal Error: Color Converter transform - conversion steps missing from state.";
constexpr const char* kDeviceNTarget = "Internal Error: Unexpected DeviceN target color space";

// A null space is of no type, so callers can test a space and its type in one go.
bool isType(const shared_ptr<IDOMColorSpace>& space, int32_t type) {
    return space && space->getColorSpaceType() == type;
}

// Goes down exactly one level and fails on a space that is not Indexed or has no base, so the
// result is never null.
shared_ptr<IDOMColorSpace> baseOf(const shared_ptr<IDOMColorSpace>& space) {
    auto indexed = objectCast<IDOMColorSpaceIndexed>(space);
    if (!indexed) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMColorSpace> base = indexed->getBaseSpace();
    if (!base) fail(KPL_ERR_UNDEFINED);
    return base;
}

// A missing space equals nothing, not even another missing one. The pointer test comes first and
// spares the full comparison for shared spaces.
bool strictlyEqual(const shared_ptr<IDOMColorSpace>& a, const shared_ptr<IDOMColorSpace>& b) {
    if (!a || !b) return false;
    if (a == b) return true;
    return a->equals(b, true);
}

// Indexed spaces nest; a document may nest them without end.
constexpr int kMaxIndexedDepth = 8;

void hashBytes(const void* data, size_t size, uint64_t* h) { hashData64(data, uint32_t(size), h); }
// Hashes one byte of 0 or 1, so the result does not hang on how a bool is stored.
void hashBool(bool value, uint64_t* h) {
    const uint8_t b = value ? 1 : 0;
    hashData64(&b, 1, h);
}
void hashString(const KPLSysString& s, uint64_t* h) {
    if (!s.empty()) hashData64(s.data(), uint32_t(s.size()), h);
}

}  // namespace

shared_ptr<IDOMBrush> makeSolidGrayBrush(IKPLClassFactory* classFactory, float gray) {
    shared_ptr<IDOMColor> c =
        IDOMColor::createWith1Component(classFactory, IDOMColorSpaceDeviceGray::create(classFactory), 1.0, gray);
    return IDOMSolidColorBrush::create(classFactory, c, 1.0f);
}

// --- The object ----------------------------------------------------------------------

CColorConverterTransform::~CColorConverterTransform() {
    // The probe and the colour manager go before the root object, from which the probe was
    // created.
    probingTransform.reset();
    targetColorSpace.reset();
    colorManager.reset();
    rootObject.reset();
}

// The order matters: the class factory used below comes with Base::init, and optionsChanged at the
// end hashes the target and the component flags, which therefore have to be set by then.
void CColorConverterTransform::init(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IProgressMonitor>& monitor) {
    if (!root) fail(KPL_ERR_BAD_ARGUMENTS);
    Base::init(shared_ptr<ISession>(root.get()), monitor ? monitor->getAbort() : nullptr);
    if (monitor) setProgressMonitor(monitor);
    rootObject = root;
    colorManager = IColorManager::create(classFactory);
    if (!colorManager) fail(KPL_ERR_UNDEFINED);
    // The renderer transform offers no option for annotation opacity; it is asked only whether a page needs rendering.
    probingTransform = IRendererTransform::create(root, nullptr);
    // DeviceRGB stands as the target until a setter replaces it, so there is a target from the
    // start and optionsChanged can rely on one.
    targetColorSpace = IDOMColorSpaceDeviceRGB::create(classFactory);
    // The array has no initialiser of its own; without this the hash and needsConversion would
    // read indeterminate values.
    std::fill(std::begin(convertICCComponents), std::end(convertICCComponents), true);
    preserveBlackText = colorManager->getColorManagementOptionA();
    preserveBlackGraphics = colorManager->getColorManagementOptionB();
    cacheConvertedImages = !transformEnvironmentSwitch("ORVO_DONT_CACHE_CONVERTED_IMAGES");
    bool any = false;
    // The three flags are forced on, and the identity hash is renewed only when one of them really
    // changed.
    for (bool* flag : {&changesImages, &changesColors, &changesShadings}) {
        if (!*flag) {
            *flag = true;
            any = true;
        }
    }
    if (any) updateIdentityHash();
    // Lets the walk state take part in cache keys; hashState then adds the record, without which
    // results made under different stacks could be mixed up.
    stateInCacheKey = true;
    // Of the dependencies tested here, rendering intent is the one left on. The block is skipped
    // when the flags already stand that way, which saves a rehash.
    if (dependsOnClip || dependsOnGroupColorSpace || !dependsOnRenderingIntent || dependsOnScale ||
        dependsOnTranslation || dependsOnBrushUsage || dependsOnEdgeMode) {
        dependsOnClip = dependsOnGroupColorSpace = false;
        dependsOnRenderingIntent = true;
        dependsOnScale = dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = false;
        dependsOnUncolouredPattern = false;
        updateIdentityHash();
    }
    // Has to be last: it builds the identity seed from the defaults set above.
    optionsChanged();
}

shared_ptr<IColorConverterTransform> IColorConverterTransform::create(const shared_ptr<ITulnOrvo>& root,
                                                                      const shared_ptr<IProgressMonitor>& monitor) {
    // The object is unusable until init has run; if init throws, the shared pointer frees it and
    // the caller gets the error.
    shared_ptr<CColorConverterTransform> t = makeObject<CColorConverterTransform>();
    t->init(root, monitor);
    return t;
}

// --- Options -------------------------------------------------------------------------

void CColorConverterTransform::requireInitialised() const {
    if (!initialised) fail(KPL_ERR_PANIC);
}

// Returns early on an unchanged value, so repeating a setting neither rehashes nor changes the
// identity.
void CColorConverterTransform::setFlag(bool& field, bool value) {
    requireInitialised();
    if (field == value) return;
    field = value;
    optionsChanged();
}

// Indexed, DeviceN and DeviceCMY spaces are refused, as is a type outside the known range. The
// colour loops count on this: a DeviceN step target can then come only from preserveDeviceN or
// from a group's own space.
void CColorConverterTransform::setTargetColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    requireInitialised();
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS);
    const int32_t type = space->getColorSpaceType();
    if (type == eDOMColorSpaceIndexed || type == eDOMColorSpaceDeviceN || type == eDOMColorSpaceDeviceCMY ||
        type < 0 || type > eDOMColorSpaceDeviceCMY)
        fail(KPL_ERR_BAD_ARGUMENTS);
    // Only the same object counts as unchanged; an equal space in another object is taken over and
    // hashed again.
    if (space == targetColorSpace) return;
    shared_ptr<IDOMColorSpace> previous = targetColorSpace;
    targetColorSpace = space;
    // A space that cannot be hashed makes optionsChanged throw. The old target is then put back
    // and hashed again, so the target and the identity still match when the error reaches the
    // caller.
    try {
        optionsChanged();
    } catch (...) {
        targetColorSpace = previous;
        optionsChanged();
        throw;
    }
}

// Wraps the profile in an ICCBased space and hands it on, so the type check, the hash and the
// rollback are those of setTargetColorSpace.
void CColorConverterTransform::setTargetICCProfile(const shared_ptr<IDOMICCProfile>& profile) {
    requireInitialised();
    if (!profile) fail(KPL_ERR_BAD_ARGUMENTS);
    setTargetColorSpace(IDOMColorSpaceICCBased::create(classFactory, profile, nullptr));
}

void CColorConverterTransform::setTargetDefaultCMYKProfile() {
    requireInitialised();
    if (!colorManager) fail(KPL_ERR_UNDEFINED);
    setTargetICCProfile(colorManager->getDefaultCMYKProfile());
}

// Accepts 0 to 3. Once set, the intent overrides those of content and groups at every step.
void CColorConverterTransform::setRenderingIntent(uint32_t intent) {
    requireInitialised();
    if (intent > 3) fail(KPL_ERR_BAD_ARGUMENTS);
    // The flag is tested too: a first call with 0 equals the field's default of 0, yet still has
    // to switch the override on.
    if (intentOverridden && renderingIntent == int32_t(intent)) return;
    intentOverridden = true;
    renderingIntent = int32_t(intent);
    optionsChanged();
}

void CColorConverterTransform::setPreservePureBlack(bool text, bool graphics) {
    requireInitialised();
    if (preserveBlackText == text && preserveBlackGraphics == graphics) return;
    preserveBlackText = text;
    preserveBlackGraphics = graphics;
    optionsChanged();
}

// For ICCBased this writes all 32 component flags, so call it before the setter for single counts.
// ICC off and then count 4 on converts four-component profiles only; in the other order the
// count-4 setting is lost.
void CColorConverterTransform::setConvertColorSpaceType(uint32_t type, bool convert) {
    requireInitialised();
    if (type > 10) fail(KPL_ERR_BAD_ARGUMENTS);
    if (type == eDOMColorSpaceICCBased) {
        convertType[type] = convert;
        std::fill(std::begin(convertICCComponents), std::end(convertICCComponents), convert);
        optionsChanged();
        return;
    }
    setFlag(convertType[type], convert);
}

bool CColorConverterTransform::getConvertColorSpaceType(uint32_t type) const {
    requireInitialised();
    if (type > 10) fail(KPL_ERR_BAD_ARGUMENTS);
    return convertType[type];
}

// The count is checked before it is used as an index: count 1 goes to entry 0 and count 32 to
// entry 31, the last.
void CColorConverterTransform::setConvertICCBasedComponentCount(uint8_t count, bool convert) {
    requireInitialised();
    if (count < 1 || count > 32) fail(KPL_ERR_BAD_ARGUMENTS);
    setFlag(convertICCComponents[count - 1], convert);
}

void CColorConverterTransform::setMaxICCProfileVersion(uint8_t major, uint8_t minor) {
    requireInitialised();
    if (maxICCVersionMajor == major && maxICCVersionMinor == minor) return;
    maxICCVersionMajor = major;
    maxICCVersionMinor = minor;
    optionsChanged();
}

// Takes the whole set at once and rehashes without comparing, so a call with equal values costs a
// hash but ends with the same identity.
void CColorConverterTransform::setSpotColorOptions(bool merge, bool useList, const CColorantList& colorants,
                                                   const CKPLVector<KPLSysString>& retained,
                                                   const CKPLVector<KPLSysString>& dropped, bool knockOut) {
    requireInitialised();
    mergeSpotColors = merge;
    useColorantList = useList;
    colorantList = colorants;
    retainedSpots = retained;
    droppedSpots = dropped;
    knockOutDroppedSpots = knockOut;
    optionsChanged();
}

// Builds the identity seed from the options in a fixed order. Equal options must give an equal
// seed, and a changed option must change the bytes fed in, since caches tell converters apart by
// it.
void CColorConverterTransform::optionsChanged() {
    if (!targetColorSpace) fail(KPL_ERR_UNDEFINED);
    // Done before the rest, so a target that cannot be hashed throws while the previous seed is
    // still in place.
    uint64_t targetHash = 0;
    if (!targetColorSpace->computeHash(targetHash)) fail(KPL_ERR_UNDEFINED);
    uint64_t h = 0;
    hashBytes("IColorConverterTransform", 24, &h);
    hashBytes(&targetHash, 8, &h);
    hashBool(intentOverridden, &h);
    hashBytes(&renderingIntent, 4, &h);
    for (bool b : {useContentRenderingIntent, preserveBlackText, preserveBlackGraphics}) hashBool(b, &h);
    // Copied into bytes of 0 and 1, so that the array is hashed in one call with a fixed layout.
    uint8_t types[11];
    for (int i = 0; i < 11; ++i) types[i] = convertType[i] ? 1 : 0;
    hashBytes(types, 11, &h);
    hashBool(useGroupColorSpaces, &h);
    uint8_t counts[32];
    for (int i = 0; i < 32; ++i) counts[i] = convertICCComponents[i] ? 1 : 0;
    hashBytes(counts, 32, &h);
    for (bool b : {leaveDeviceColorSpaces, deviceTargetByComponentCount, leaveEquivalentImages, checkDeviceNAlternate,
                   checkDeviceNColorantSpaces, preserveDeviceN, convertEquivalentSpaces})
        hashBool(b, &h);
    const uint8_t version[2] = {maxICCVersionMinor, maxICCVersionMajor};
    hashBytes(version, 2, &h);
    for (bool b : {convertLuminositySoftMasks, skipRenderedContent, mergeSpotColors, useColorantList}) hashBool(b, &h);
    // The list counts only while it is in use: changing an unused list leaves the identity alone,
    // as prepareSpotConversion does not read it then.
    if (useColorantList) {
        for (const auto& c : colorantList) {
            hashBytes("Spot", 4, &h);
            hashString(c.name, &h);
            for (float v : c.values) hashBytes(&v, 4, &h);
        }
    }
    // The tag before each name keeps the lists apart: without it, dropping a spot named Gold and
    // retaining one named Gold would feed the same bytes.
    for (const KPLSysString& name : droppedSpots) {
        hashBytes("DropSpot", 8, &h);
        hashString(name, &h);
    }
    for (const KPLSysString& name : retainedSpots) {
        hashBytes("RetainSpot", 10, &h);
        hashString(name, &h);
    }
    hashBool(knockOutDroppedSpots, &h);
    // Converters that differ only here make the same resources but mark nodes
    // differently: a shared cache must not hand one the other's results.
    hashBool(keepOverprintMode, &h);
    // The seed alone is not the identity; updateIdentityHash has to follow it.
    identitySeed = h;
    updateIdentityHash();
}

// --- The step stack ------------------------------------------------------------------

CColorConverterTransform::CColorConverterExtraInfo& CColorConverterTransform::recordOf(
    const CTransformState& state, CColorConverterExtraInfo& local) {
    // The state's own record is returned by reference, so flags set through it reach the node that
    // owns it. Otherwise the answer refers to the caller's local, which must live as long as the
    // reference is used.
    if (state.extra) return *static_cast<CColorConverterExtraInfo*>(state.extra);
    local = CColorConverterExtraInfo();
    local.steps = std::make_shared<CStepStack>();
    local.steps->push_back(CConversionStep{targetColorSpace, 1, 0});
    return local;
}

// Fills result for one step and moves intent and bpc on for the next one out. Take a start of
// intent 0, bpc 0, a group level {2, 1} and the target level {1, 0}: the step into the group runs
// with 0 and 0 and leaves 2 and 1, and the step into the target runs with 2 and 1. Callers
// therefore have to call it for every level, from back to front, even for steps that turn out to
// change nothing.
CColorConverterTransform::CConversionStep& CColorConverterTransform::resolveConversionStep(
    CConversionStep& result, const shared_ptr<IDOMColorSpace>& source, const CConversionStep& step, int32_t& intent,
    int32_t& bpc, bool isLast) {
    if (!source || !step.colorSpace) fail(KPL_ERR_BAD_ARGUMENTS);
    // Indexed spaces are decided by their base (nested Indexed spaces by the innermost).
    shared_ptr<IDOMColorSpace> src = source;
    // The component count and the DeviceN test below need the real space; an Indexed space itself
    // has the single component of its index.
    for (int depth = 0; isType(src, eDOMColorSpaceIndexed); ++depth) {
        if (depth >= kMaxIndexedDepth) fail(KPL_ERR_BAD_ARGUMENTS);
        src = baseOf(src);
    }
    result.colorSpace = step.colorSpace;
    // With an override, result and the running intent are both the fixed one; black point
    // compensation still comes from the levels.
    if (intentOverridden) {
        result.renderingIntent = renderingIntent;
        intent = renderingIntent;
    } else {
        result.renderingIntent = intent;
        intent = step.renderingIntent;
    }
    result.blackPointCompensation = bpc;
    bpc = step.blackPointCompensation;
    // Replaces the final target only, and not the group levels before it. A source with 1 or more
    // than 3 components goes to DeviceCMYK, one with 2 or 3 to DeviceRGB: a one-component ICC grey
    // ends in CMYK.
    if (isLast && leaveDeviceColorSpaces && deviceTargetByComponentCount) {
        const uint8_t n = src->getNumComponents();
        if (n == 1 || n > 3)
            result.colorSpace = IDOMColorSpaceDeviceCMYK::create(classFactory);
        else
            result.colorSpace = IDOMColorSpaceDeviceRGB::create(classFactory);
    }
    // Keeps the inks by swapping the target for a DeviceN space over it. Runs after the choice
    // above, so the inks are described in the space really chosen.
    if (preserveDeviceN && isType(src, eDOMColorSpaceDeviceN)) {
        shared_ptr<IDOMColorSpace> retargeted =
            retargetDeviceNSpace(objectCast<IDOMColorSpaceDeviceN>(src), result.colorSpace, result.renderingIntent,
                                 result.blackPointCompensation);
        if (retargeted) result.colorSpace = retargeted;
    }
    return result;
}

// The rebuilt space has the same number of colorants in the same order, so existing component
// values stay valid and callers only relabel them. What changes is how each ink is described: by
// its full tint converted to the target.
shared_ptr<IDOMColorSpace> CColorConverterTransform::retargetDeviceNSpace(const shared_ptr<IDOMColorSpaceDeviceN>& space,
                                                                         const shared_ptr<IDOMColorSpace>& target,
                                                                         int32_t intent, int32_t bpc) {
    if (!space || !target) fail(KPL_ERR_BAD_ARGUMENTS);
    const uint8_t n = space->getNumComponents();
    const uint8_t m = target->getNumComponents();
    // The arrays below hold 32 values, which this bound protects.
    if (n == 0 || n > 32 || m == 0 || m > 32) fail(KPL_ERR_BAD_ARGUMENTS);
    // A space already over the target can often stay, but only if its process space and its
    // colorants' own spaces do not call for a rebuild.
    if (strictlyEqual(space->getAlternateSpace(), target)) {
        // With the alternate space checked and the colorants' spaces not, a matching alternate is
        // all that is asked for.
        if (checkDeviceNAlternate && !checkDeviceNColorantSpaces) return space;
        // A process space the output refuses is rebuilt away too (a case the
        // rebuild rules leave out): kept, an NChannel space whose process
        // space is RGB would carry RGB into a CMYK-only output. The rebuilt
        // space keeps every colorant as an ink over the target.
        const shared_ptr<IDOMColorSpace> process = space->getProcessColorSpace();
        bool rebuild = process && !strictlyEqual(process, target) && !isType(process, eDOMColorSpaceDeviceN) &&
                       needsConversion(process);
        for (uint8_t i = 0; i < n && !rebuild; ++i) {
            shared_ptr<IDOMDeviceNColorant> c = space->getColorant(i);
            // A colorant without a space of its own cannot disagree with the target and does not
            // force a rebuild.
            shared_ptr<IDOMColorSpace> own = c ? c->getAlternateSpace() : nullptr;
            if (own && !strictlyEqual(own, target)) rebuild = true;
        }
        if (!rebuild) return space;
    }
    // Null leaves the caller with the plain target, so such a space is converted and not kept.
    if (hasIgnoredDeviceNColorant(space)) return nullptr;
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
    for (uint8_t i = 0; i < n; ++i) {
        shared_ptr<IDOMDeviceNColorant> c = space->getColorant(i);
        shared_ptr<IDOMColor> colour;
        shared_ptr<IDOMColorSpace> own = c ? c->getAlternateSpace() : nullptr;
        shared_ptr<IDOMFunction> tint = c ? c->getTintTransform() : nullptr;
        // With its own tint transform, the ink's full-strength colour is the function's value at
        // 1, in the ink's own space.
        if (own && tint) {
            const uint8_t k = own->getNumComponents();
            // The function must take one tint and give at least as many values as the space has
            // components, or createFromArray would read values that were never computed.
            if (k == 0 || k > 32 || tint->getNumInputs() != 1 || tint->getNumOutputs() < k)
                fail(KPL_ERR_BAD_ARGUMENTS);
            float in = 1.0f;
            float out[32] = {};
            // Checked before evaluate, which writes as many values as the function has outputs
            // into an array of 32.
            if (tint->getNumOutputs() > 32) fail(KPL_ERR_BAD_ARGUMENTS);
            tint->evaluate(&in, out);
            colour = IDOMColor::createFromArray(classFactory, own, 1.0f, out);
        } else {
            // Without a description of its own, the ink is seen through the whole space with the
            // others at zero: for the second of three inks the values are 0, 1, 0.
            float values[32] = {};
            values[i] = 1.0f;
            colour = IDOMColor::createFromArray(classFactory, space, 1.0f, values);
        }
        // This call takes black point compensation first and intent second, while isEquivalent,
        // the converter filter and convertColorSpace take the intent first. Both are cast to
        // uint32_t, so a swapped pair would still compile.
        colour->convertToColorSpace(target, uint32_t(bpc), uint32_t(intent), classFactory);
        IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = c ? c->getName() : space->getColorantName(i);
        // One value per target component: two inks over a CMYK target give two infos of four
        // values each.
        for (uint8_t k = 0; k < m; ++k) info.values.push_back(colour->getComponent(k));
        infos.push_back(std::move(info));
    }
    return IDOMColorSpaceDeviceN::createFromColorantInfo(classFactory, infos, target, nullptr);
}

// Flattens a chain of derived images into one base and one filter list, so further filters join
// the same list and do not stack another image on top.
void CColorConverterTransform::collectImageFilters(const shared_ptr<IDOMImage>& image,
                                                   CKPLVector<shared_ptr<IDOMImageFilter>, 1>& filters,
                                                   shared_ptr<IDOMImage>& baseImage) {
    filters.clear();
    baseImage = image;
    shared_ptr<IDOMImage> current = image;
    // Derived images cannot refer to themselves, but a bound keeps a bad chain finite.
    for (int guard = 0; current && guard < 10000; ++guard) {
        // Cached images are looked through without moving baseImage. A cache directly over a raw
        // image therefore stays the base, while one over a filtered image drops out, as the
        // filtered image below sets a new base.
        if (auto cached = objectCast<IDOMCachedImage>(current)) {
            current = cached->getSourceImage();
            continue;
        }
        if (auto filtered = objectCast<IDOMFilteredImage>(current)) {
            const uint32_t count = filtered->getFilterCount();
            // The inner image's filters run first, so they go in front of those gathered so far:
            // an outer image with B, C over an inner one with A gives A, B, C.
            CKPLVector<shared_ptr<IDOMImageFilter>, 1> merged;
            for (uint32_t i = 0; i < count; ++i) merged.push_back(filtered->getFilter(i));
            for (const auto& f : filters) merged.push_back(f);
            filters = std::move(merged);
            baseImage = filtered->getSourceImage();
            current = baseImage;
            continue;
        }
        break;
    }
}

// Converts the palette and leaves the pixel indices alone, which costs a few lookup entries
// instead of a pass over the image. The filter list must end in a deindexer, or the given space
// must be Indexed.
shared_ptr<IDOMColorSpace> CColorConverterTransform::convertIndexedImageSpace(
    CKPLVector<shared_ptr<IDOMImageFilter>, 1>& filters, const shared_ptr<IDOMImage>& baseImage,
    const shared_ptr<IDOMColorSpace>& indexedSpace, const shared_ptr<IDOMColorSpace>& target, int32_t intent,
    int32_t bpc) {
    if (!target) fail(KPL_ERR_BAD_ARGUMENTS);
    bool removedDeindexer = false;
    shared_ptr<IDOMColorSpace> working = indexedSpace;
    // A deindexer at the end would hand on expanded pixels. It is taken off so that the palette
    // below can be swapped, and put back after the swap.
    if (!filters.empty() && objectCast<IDOMImageDeindexerFilter>(filters.back())) {
        filters.pop_back();
        removedDeindexer = true;
        CKPLVector<shared_ptr<IDOMImageFilter>> list;
        for (const auto& f : filters) list.push_back(f);
        // The Indexed space is found by asking the image as it stands without the deindexer; the
        // space the caller passed may already be the expanded base.
        shared_ptr<IDOMImage> under = list.empty() ? baseImage : IDOMFilteredImage::create(classFactory, baseImage, list);
        shared_ptr<IImageFrame> frame = under->getImageFrame(classFactory);
        if (!frame) fail(KPL_ERR_UNDEFINED);
        working = frame->getColorSpace();
    }
    // Nothing has been appended yet, so a palette that is not there ends in an error and not in a
    // wrong filter.
    if (!isType(working, eDOMColorSpaceIndexed)) fail(KPL_ERR_UNDEFINED);
    auto indexed = objectCast<IDOMColorSpaceIndexed>(working);
    shared_ptr<IDOMColorSpace> base = baseOf(working);
    shared_ptr<IDOMColorSpace> result = target;
    // Gives the lookup values a new meaning without changing them: the same table, now read in the
    // target space. That is right only when both spaces mean the same colours, or when a DeviceN
    // space keeps its inks.
    auto relabel = [&] {
        shared_ptr<IDOMColorSpace> re = IDOMColorSpaceIndexed::create(classFactory, target, indexed->getLookupFunction());
        filters.push_back(IDOMImageColorSpaceSubstitutionFilter::create(classFactory, re));
        result = re;
    };
    // A DeviceN target is acceptable only as the product of retargetDeviceNSpace, which runs when
    // preserveDeviceN is on.
    if (isType(target, eDOMColorSpaceDeviceN)) {
        if (!preserveDeviceN) fail(KPL_ERR_GENERAL, kDeviceNTarget);
        // Equivalent spaces need no new numbers, so the palette is at most relabelled; with
        // leaveEquivalentImages even that is left out.
        relabel();
    } else if (!convertEquivalentSpaces && base->isEquivalent(target, intent, uint32_t(bpc))) {
        if (!leaveEquivalentImages) relabel();
    } else {
        // The helper replaces converted by the Indexed space it built, so working stays untouched.
        shared_ptr<IDOMColorSpace> converted = working;
        if (!convertIndexedSpaceToUseDifferentUnderlying(classFactory, converted, target, intent, bpc))
            fail(KPL_ERR_UNDEFINED);
        filters.push_back(IDOMImageColorSpaceSubstitutionFilter::create(classFactory, converted));
        result = converted;
    }
    // The deindexer has to follow the substitution, as it expands through whatever palette is in
    // force by then. The image then leaves the chain in the base space, which is what the caller
    // gets back.
    if (removedDeindexer) {
        filters.push_back(IDOMImageDeindexerFilter::create(classFactory));
        if (isType(result, eDOMColorSpaceIndexed)) result = baseOf(result);
    }
    return result;
}

// Decides whether the spot path may take a space. The four process names and None need no listing:
// with Cyan and Gold in the space and Gold in the list the answer is false, with an empty list it
// is true.
bool CColorConverterTransform::hasUnlistedSpotColorant(const shared_ptr<IDOMColorSpaceDeviceN>& space,
                                                       const CColorantList& colorants) {
    if (!space || !hasIgnoredDeviceNColorant(space)) return false;
    const uint8_t n = space->getNumComponents();
    for (uint8_t i = 0; i < n; ++i) {
        const KPLSysString name = space->getColorantName(i);
        if (name == "None" || name == "Cyan" || name == "Magenta" || name == "Yellow" || name == "Black") continue;
        bool listed = false;
        for (const auto& c : colorants)
            if (c.name == name) listed = true;
        if (!listed) return true;
    }
    return false;
}

// Drops the inks of kind 0 and describes the rest in the target space. Renaming or reordering here
// would show in cache keys, as hashState runs over the names and values in order.
CColorConverterTransform::CColorantList CColorConverterTransform::colorantsFromInks(IRendererTransform::CInkList inks) {
    // From the end, closing each gap: the kept inks keep their order.
    for (size_t i = inks.size(); i-- > 0;)
        if (inks[i].kind == 0) inks.erase(uint32_t(i));
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> made =
        IRendererTransform::inksToColorants(classFactory, inks, targetColorSpace);
    CColorantList list;
    for (auto& c : made) list.push_back(c);
    return list;
}

CColorConverterTransform::CColorantList CColorConverterTransform::collectNodeColorants(const shared_ptr<IDOMNode>& node) {
    return colorantsFromInks(IRendererTransform::findInks(classFactory, node));
}

// m_saved takes the record's list before the body replaces it, so the destructor can restore
// exactly what was there.
CColorConverterTransform::CColorantListScope::CColorantListScope(CColorConverterTransform& owner,
                                                                 CColorConverterExtraInfo& info,
                                                                 const shared_ptr<IDOMColorSpace>& space)
    : m_info(info), m_saved(info.colorants) {
    if (!m_info.colorants)
        m_info.colorants = std::make_shared<CColorantList>(
            owner.colorantsFromInks(IRendererTransform::findInksInColorSpace(owner.classFactory, space)));
}

// Makes a one-bit DeviceGray image with every sample set, written through an LZ4-compressed
// temporary stream and read back from the same store when needed.
shared_ptr<IDOMImage> CColorConverterTransform::makeWhiteImage(uint32_t width, uint32_t height, double xResolution,
                                                               double yResolution) {
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    session->getTempStore()->createTempStreams(reader, writer);
    shared_ptr<IOutputStream> out = IOutputStream::createToLz4Compressed(classFactory, writer, true);
    out->open();
    shared_ptr<IInputStream> in = IInputStream::createFromLz4Compressed(classFactory, reader);
    shared_ptr<IImageFrameWriter> frameWriter;
    shared_ptr<IDOMRawImage> image =
        IDOMRawImage::create(session, frameWriter, IDOMColorSpaceDeviceGray::create(classFactory), width, height, 1,
                             xResolution, yResolution, eImageExtraChannelNone, in, out);
    if (!frameWriter) fail(KPL_ERR_UNDEFINED);
    // Rows are padded to whole bytes: a width of 10 gives (10 + 7) / 8 = 2 bytes. The sum is taken
    // in 64 bits, since a width close to the 32-bit limit would wrap round.
    const uint32_t rowBytes = (uint64_t(width) + 7) / 8;
    // Reached only for a width of 0, which is an error; a height of 0 just writes no rows.
    if (rowBytes == 0) transformFail(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
    // In DeviceGray a set bit is white. One row serves for all lines, and the padding bits are set
    // as well.
    std::vector<uint8_t> row(rowBytes, 0xFF);
    for (uint32_t y = 0; y < height; ++y) {
        if ((y & 255) == 0) poll(kPlace);
        frameWriter->writeScanLine(row.data());
    }
    // The frame writer is flushed before its stream is closed, or rows still held back would have
    // nowhere to go.
    frameWriter->flush();
    out->close();
    return image;
}

// --- Whether a space is converted ----------------------------------------------------

bool CColorConverterTransform::needsConversion(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMColorSpace> s = space;
    // Stops at an Indexed space whose flag is on; the type test further down then answers true,
    // whatever the base is and even with leaveDeviceColorSpaces on.
    for (int depth = 0; isType(s, eDOMColorSpaceIndexed) && !convertType[eDOMColorSpaceIndexed]; ++depth) {
        if (depth >= kMaxIndexedDepth) fail(KPL_ERR_BAD_ARGUMENTS);
        s = baseOf(s);
    }
    const int32_t type = s->getColorSpaceType();
    // Comes before the type flags, so leaving device spaces wins over a flag that asks to convert
    // them. DeviceN counts as a device space here.
    if (leaveDeviceColorSpaces && (type == eDOMColorSpaceDeviceRGB || type == eDOMColorSpaceDeviceGray ||
                                   type == eDOMColorSpaceDeviceCMYK || type == eDOMColorSpaceDeviceN))
        return false;
    // ICC spaces are decided fully in this block: first by component count, then by profile
    // version, so a newer profile is converted even when its count is switched off.
    if (type == eDOMColorSpaceICCBased) {
        const uint8_t n = s->getNumComponents();
        if (n >= 1 && n <= 32 && convertICCComponents[n - 1]) return true;
        // Major and minor are joined to compare as one number. With a limit of 4.2, 4 * 256 + 2 =
        // 1026: a 4.3 profile gives 1027 and is converted, a 2.1 profile gives 513 and stays.
        const uint16_t limit = uint16_t(maxICCVersionMajor) << 8 | maxICCVersionMinor;
        if (limit == 0) return false;
        uint8_t major = 0, minor = 0;
        colorManager->getProfileVersion(s, major, minor);
        return (uint16_t(major) << 8 | minor) > limit;
    }
    // The range test protects the array of 11 flags from a type it has no entry for.
    if (type >= 0 && type <= 10 && convertType[type]) return true;
    // Reached when DeviceN itself is not to be converted: a space may still have to go because its
    // alternate space, or that of one of its colorants, is one the options refuse.
    if (type == eDOMColorSpaceDeviceN && checkDeviceNAlternate) {
        auto deviceN = objectCast<IDOMColorSpaceDeviceN>(s);
        if (!deviceN) fail(KPL_ERR_UNDEFINED);
        // The test against s keeps a space that names itself as its alternate from recursing.
        if (shared_ptr<IDOMColorSpace> alt = deviceN->getAlternateSpace(); alt && alt != s && needsConversion(alt))
            return true;
        if (checkDeviceNColorantSpaces) {
            const uint8_t n = deviceN->getNumComponents();
            for (uint8_t i = 0; i < n; ++i) {
                shared_ptr<IDOMDeviceNColorant> c = deviceN->getColorant(i);
                shared_ptr<IDOMColorSpace> own = c ? c->getAlternateSpace() : nullptr;
                // A colorant described in DeviceN is passed over, which also keeps this from
                // recursing through colorants.
                if (own && !isType(own, eDOMColorSpaceDeviceN) && needsConversion(own)) return true;
            }
        }
    }
    return false;
}

// Gives the intent for the innermost step; later steps take theirs from the levels of the stack.
int32_t CColorConverterTransform::startIntent(const CTransformState& state,
                                              const shared_ptr<IDOMColorSpace>& space) const {
    if (useContentRenderingIntent && state.renderingIntentSet) return state.renderingIntent;
    return space->getRenderingIntent();
}

// --- Nodes ---------------------------------------------------------------------------

void CColorConverterTransform::transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed,
                                         bool, const CTransformState& state) {
    bool ignored = false;
    // A null changed pointer is replaced by a local, so the code below can write to it without
    // testing.
    if (!changed) changed = &ignored;
    *changed = false;
    poll(kPlace);
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    // The copy keeps the node alive when the caller passes the same pointer as input and output.
    const shared_ptr<IDOMNode> n = node;
    CColorConverterExtraInfo info;
    if (state.extra) {
        // overprintModeTouched is the one field not taken over, so that a conversion done for the
        // parent does not alter this node.
        const auto& in = *static_cast<const CColorConverterExtraInfo*>(state.extra);
        info.steps = in.steps;
        info.colorants = in.colorants;
        info.fillOverprint = in.fillOverprint;
        info.strokeOverprint = in.strokeOverprint;
        info.nodeKind = in.nodeKind;
    } else {
        info.steps = std::make_shared<CStepStack>();
        info.steps->push_back(CConversionStep{targetColorSpace, 1, 0});
        info.nodeKind = 27;
    }
    const int32_t type = n->getNodeType();
    bool overprintMode = false;
    // The overprint settings are read before the walk, because they are part of the cache key and
    // decide on knock-outs while brushes are converted.
    if (type == eDOMGlyphsNode) {
        auto g = objectCast<IDOMGlyphs>(n);
        if (!g) fail(KPL_ERR_UNDEFINED);
        info.nodeKind = 10;
        info.fillOverprint = g->getOverprint();
        info.strokeOverprint = false;
        overprintMode = g->getOverprintMode();
    } else if (type == eDOMPathNode) {
        auto p = objectCast<IDOMPathNode>(n);
        if (!p) fail(KPL_ERR_UNDEFINED);
        // A path under mark 7 outlines text and is treated like glyphs, so the text option for
        // black governs it; other paths fall under the graphics option.
        info.nodeKind = info.nodeKind == 7 ? 10 : 12;
        info.fillOverprint = p->getFillOverprint();
        info.strokeOverprint = p->getStrokeOverprint();
        overprintMode = p->getOverprintMode();
    } else {
        info.nodeKind = 27;
        info.fillOverprint = info.strokeOverprint = false;
    }
    // Collected at the first node whose record has none, and inherited below it through the shared
    // pointer, so a subtree is searched once and not again at each level.
    if (spotOptionsSet() && !info.colorants) info.colorants = std::make_shared<CColorantList>(collectNodeColorants(n));
    // A node marked as rendered is handed back as it is, with changed still false and its children
    // not visited.
    if (skipRenderedContent) {
        PValue rendered;
        if (n->getProperty("Rendered", rendered) && rendered.getBool()) {
            out = n;
            return;
        }
    }
    // The state is copied so that its extra pointer can lead to this call's record; the record
    // ends with the call, so the pointer must not be kept.
    CTransformState s = state;
    s.extra = &info;
    shared_ptr<IDOMNode> result;
    Base::transform(result, n, changed, true, s);
    // Only overprint mode is switched off, and only if the node had it on and one of its colours
    // was converted. The mode depends on which components are zero, and a conversion can change
    // that.
    if (info.overprintModeTouched) {
        if (!result) fail(KPL_ERR_UNDEFINED);
        if (overprintMode) {
            if (type == eDOMPathNode) {
                auto p = objectCast<IDOMPathNode>(result);
                if (!p) fail(KPL_ERR_UNDEFINED);
                p->setOverprintMode(false);
            } else {
                // The else branch is glyphs for certain: overprintMode is set only for glyphs and
                // paths.
                auto g = objectCast<IDOMGlyphs>(result);
                if (!g) fail(KPL_ERR_UNDEFINED);
                g->setOverprintMode(false);
            }
            *changed = true;
        }
    }
    out = std::move(result);
}

// Retained spots are not counted here, so viaSpotPath tests them separately.
bool CColorConverterTransform::spotOptionsSet() const {
    return mergeSpotColors || useColorantList || !droppedSpots.empty();
}

void CColorConverterTransform::transformFixedPage(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFixedPage>& page,
                                                  bool* changed, bool walkChildren, const CTransformState& state) {
    *changed = false;
    // Without a walk over the children there is nothing to convert, as a page has no colours of
    // its own here.
    if (!walkChildren) {
        out = page;
        return;
    }
    if (!page) fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMFixedPage> p = page;
    // Every page starts from the target alone, in a record of its own.
    CColorConverterExtraInfo info;
    info.steps = std::make_shared<CStepStack>();
    info.steps->push_back(CConversionStep{targetColorSpace, 1, 0});
    // With an RGB page group and a CMYK target the stack becomes CMYK, RGB, and a Lab colour goes
    // from Lab to RGB and then to CMYK. Without transparency nothing is blended, so the detour is
    // left out.
    if (useGroupColorSpaces) {
        shared_ptr<IDOMTransparencyGroup> group = p->getPageGroup();
        shared_ptr<IDOMColorSpace> space = group ? group->getColorSpace() : nullptr;
        if (space) {
            PValue had;
            // The page's own property is asked first, because the probe is a check of the page's
            // content and runs only when the property does not say yes.
            bool transparency = p->getProperty("HadTransparency", had) && had.getBool();
            if (!transparency) {
                if (!probingTransform)
                    fail(KPL_ERR_GENERAL, "Internal error - Probing transform missing in colour converter");
                transparency = probingTransform->needsRendering(p);
            }
            // The level carries intent 1 and no compensation, used on the way out of the page
            // group into the target.
            if (transparency) info.steps->push_back(CConversionStep{space, 1, 0});
        }
    }
    CTransformState s = state;
    s.extra = &info;
    // The page group's blending space is only read: blend modes work on
    // colours in that space, wherever the painted colours end.
    transformChildren(p, changed, s);
    out = p;
}

// Handles the stroke outlines and the clipped content, which hang on the group as properties, and
// then the ordinary children. The first two are walked as copies and put back only when something
// changed.
void CColorConverterTransform::transformCharPathGroup(shared_ptr<IDOMNode>& out,
                                                      const shared_ptr<IDOMCharPathGroup>& group, bool* changed,
                                                      bool walkChildren, const CTransformState& state) {
    poll(kPlace);
    *changed = false;
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMCharPathGroup> g = group;
    if (shared_ptr<IDOMNode> pathNode = g->getStrokePaths()) {
        CColorConverterExtraInfo info;
        // The copy shares the stack but lets the node kind differ from that of the surrounding
        // walk.
        if (state.extra) info = *static_cast<const CColorConverterExtraInfo*>(state.extra);
        if (!info.steps) {
            info.steps = std::make_shared<CStepStack>();
            info.steps->push_back(CConversionStep{targetColorSpace, 1, 0});
        }
        // Makes transform treat the path as text. Set on the local record, so the clipped content
        // below is not affected.
        info.nodeKind = 7;
        CTransformState s = state;
        s.extra = &info;
        shared_ptr<IDOMPathNode> copy = cloneAs<IDOMPathNode>(pathNode, classFactory);
        if (!copy) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMNode> result;
        bool pathChanged = false;
        transform(result, copy, &pathChanged, true, s);
        if (pathChanged) {
            *changed = true;
            shared_ptr<IDOMPathNode> newPath = objectCast<IDOMPathNode>(result);
            // Outlines that walk to nothing, or to something that is not a path, make the whole
            // group vanish: out is null and the content is not visited.
            if (!newPath) {
                out = nullptr;
                return;
            }
            g->setStrokePaths(newPath);
        }
    }
    if (shared_ptr<IDOMNode> content = g->getClippedContent()) {
        // A deep copy, since the walk may alter nodes below the top one, and the original has to
        // stay whole until the result is accepted.
        shared_ptr<IDOMNode> copy = content->cloneDeep(classFactory);
        if (!copy) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMNode> result;
        bool contentChanged = false;
        transform(result, copy, &contentChanged, true, state);
        // A member that walks to nothing: the outline stays, without content.
        if (contentChanged) {
            shared_ptr<IDOMGroup> newGroup;
            if (result) {
                newGroup = objectCast<IDOMGroup>(result);
                // The setter takes a group, so a result of another kind is wrapped in a new one; a
                // result that is a group already is used directly.
                if (!newGroup) {
                    newGroup = createInstance<IDOMGroup>(classFactory, DOMClassID::CDOMGroup);
                    if (!newGroup) fail(KPL_ERR_DOM_CREATE);
                    newGroup->appendChild(result);
                }
                newGroup->setCompletedRecursive();
            }
            g->setClippedContent(newGroup);
            *changed = true;
        }
    }
    if (walkChildren) {
        bool childrenChanged = false;
        transformChildren(g, &childrenChanged, state);
        *changed |= childrenChanged;
    }
    out = g;
}

// Adds a level for an isolated group with a blending space of its own, and removes it when the
// group is done. Content of other groups is converted with the stack as it is.
void CColorConverterTransform::transformTransparencyGroup(shared_ptr<IDOMNode>& out,
                                                          const shared_ptr<IDOMTransparencyGroup>& group,
                                                          bool* changed, bool walkChildren,
                                                          const CTransformState& state) {
    poll(kPlace);
    *changed = false;
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS);
    // No local record is made here, unlike in recordOf: a level pushed on a private stack would
    // not reach the children through the state.
    if (!state.extra) fail(KPL_ERR_GENERAL, "Internal Error: Missing transform extra info");
    auto& info = *static_cast<CColorConverterExtraInfo*>(state.extra);
    if (!info.steps) fail(KPL_ERR_BAD_ARGUMENTS);
    // Made before the push, so the level goes away on a normal return and when the walk throws.
    // Left behind, it would apply to the siblings that follow.
    CConversionStepStackMinder minder(info.steps);
    if (useGroupColorSpaces && group->isIsolated()) {
        shared_ptr<IDOMColorSpace> space = group->getColorSpace();
        if (space && !info.steps->empty()) {
            const shared_ptr<IDOMColorSpace>& top = info.steps->back().colorSpace;
            // A group in the same space as the level around it needs no step of its own.
            if (!top || !(space == top || space->equals(top, false)))
                info.steps->push_back(
                    CConversionStep{space, startIntent(state, space), state.blackPointCompensation});
        }
    }
    // The group keeps its own blending space; the step above carries its content into it.
    Base::transformTransparencyGroup(out, group, changed, walkChildren, state);
}

void CColorConverterTransform::hashState(uint64_t* key, const CTransformState& state) {
    Base::hashState(key, state);
    if (!state.extra) return;
    const auto& info = *static_cast<const CColorConverterExtraInfo*>(state.extra);
    if (info.steps) {
        // Every level counts, in order, with space, intent and compensation, since each can change
        // the resulting numbers. A space without a hash is an error, as a key that left it out
        // could match the wrong entry.
        for (const CConversionStep& step : *info.steps) {
            hashBytes("Step", 4, key);
            uint64_t h = 0;
            if (!step.colorSpace || !step.colorSpace->computeHash(h))
                fail(KPL_ERR_BAD_COLOR_SPACE, "Failed to hash the  group color space");
            hashBytes(&h, 8, key);
            hashBytes(&step.renderingIntent, 4, key);
            hashBytes(&step.blackPointCompensation, 4, key);
        }
    }
    // Two walks with different colorant lists may merge the same spot differently.
    if (info.colorants) {
        for (const auto& c : *info.colorants) {
            hashString(c.name, key);
            for (float v : c.values) hashBytes(&v, 4, key);
        }
    }
    // Overprint decides between a white knock-out and nothing, and the node kind decides on black
    // preservation, so both belong in the key.
    hashBool(info.fillOverprint, key);
    hashBool(info.strokeOverprint, key);
    hashBytes(&info.nodeKind, 4, key);
}

// --- Colours -------------------------------------------------------------------------

shared_ptr<IDOMColorSpaceDeviceN> CColorConverterTransform::spotSpaceOf(const shared_ptr<IDOMColorSpace>& space) {
    if (isType(space, eDOMColorSpaceDeviceN)) return objectCast<IDOMColorSpaceDeviceN>(space);
    if (isType(space, eDOMColorSpaceIndexed)) {
        shared_ptr<IDOMColorSpace> base = baseOf(space);
        if (isType(base, eDOMColorSpaceDeviceN)) return objectCast<IDOMColorSpaceDeviceN>(base);
    }
    return nullptr;
}

// The fill flag is asked for fills and the stroke flag for strokes; for other uses of a brush the
// answer is false.
bool CColorConverterTransform::knocksOut(const CColorConverterExtraInfo& info, const CTransformState& state) const {
    return knockOutDroppedSpots && ((state.brushUsage == eBrushUsageFill && !info.fillOverprint) ||
                                    (state.brushUsage == eBrushUsageStroke && !info.strokeOverprint));
}

// Turns the options and the stack into one conversion that colours, images and shadings use alike.
// Check conversion.active first, which is false when nothing is to be done, and then targetSpace,
// which is null when no ink is left.
void CColorConverterTransform::prepareSpotConversion(CComplexColourConversion& conversion,
                                                     const shared_ptr<IDOMColorSpaceDeviceN>& space,
                                                     const CColorConverterExtraInfo& info,
                                                     const CTransformState& state, bool preserveBlack,
                                                     CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion>& steps,
                                                     CColorantList& colorants, shared_ptr<IDOMColorSpace>& processTarget) {
    colorants.clear();
    // The caller's own list comes before the one gathered from the content; with neither,
    // colorants stays empty.
    if (useColorantList) {
        if (!colorantList.empty())
            colorants = colorantList;
        else if (info.colorants)
            colorants = *info.colorants;
    }
    processTarget = targetColorSpace;
    // A process space with four components needs no process target, so none is named.
    if (shared_ptr<IDOMColorSpace> process = space->getProcessColorSpace(); process && process->getNumComponents() == 4)
        processTarget = nullptr;
    steps.clear();
    int32_t intent = startIntent(state, targetColorSpace);
    int32_t bpc = state.blackPointCompensation;
    // From the innermost level outwards, with intents shifted as in resolveConversionStep. A stack
    // of target {1, 0} and group {2, 1}, started with 0 and 0, gives the group with 0, 0 and then
    // the target with 2, 1.
    for (auto it = info.steps->rbegin(); it != info.steps->rend(); ++it) {
        IDOMImageSpotMergerFilter::CProcessConversion c;
        c.outputSpace = it->colorSpace;
        c.value1 = intentOverridden ? renderingIntent : intent;
        c.value2 = bpc;
        steps.push_back(c);
        intent = it->renderingIntent;
        bpc = it->blackPointCompensation;
    }
    // Merging is what either option asks for: with no list of its own, the
    // spots merge by their own colorant descriptions.
    buildSpotToProcessConversions(conversion, classFactory, space, processTarget, mergeSpotColors || useColorantList,
                                  colorants,
                                  retainedSpots, droppedSpots, steps, preserveBlack);
}

// Has three outcomes: the colour itself when nothing is to be done, a converted colour when inks
// remain, and white or null when all of them are dropped.
void CColorConverterTransform::convertSpotColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                                                const CTransformState& state, CColorConverterExtraInfo& info,
                                                bool preserveBlack) {
    if (!color || !info.steps || info.steps->empty() || (useColorantList && !info.colorants))
        fail(KPL_ERR_BAD_ARGUMENTS);
    // The spot path works with a four-component target only, so another target is a configuration
    // error and not a case to fall back from.
    if (targetColorSpace->getNumComponents() != 4) fail(KPL_ERR_CONFIGURATION);
    shared_ptr<IDOMColor> c = color;
    // The colour is cloned before its index is resolved, because resolving changes it in place.
    if (isType(c->getColorSpace(), eDOMColorSpaceIndexed)) {
        c = cloneAs<IDOMColor>(c, classFactory);
        if (!c) fail(KPL_ERR_UNDEFINED);
        resolveIndexedColour(classFactory, c);
    }
    auto deviceN = objectCast<IDOMColorSpaceDeviceN>(c->getColorSpace());
    if (!deviceN || !isType(deviceN, eDOMColorSpaceDeviceN)) fail(KPL_ERR_BAD_ARGUMENTS);
    CComplexColourConversion conversion;
    CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion> steps;
    CColorantList colorants;
    shared_ptr<IDOMColorSpace> processTarget;
    prepareSpotConversion(conversion, deviceN, info, state, preserveBlack, steps, colorants, processTarget);
    if (!conversion.active) {
        out = color;
        return;
    }
    if (conversion.targetSpace) {
        complexColourConvertColor(conversion, out, c, classFactory);
        if (!keepOverprintMode) info.overprintModeTouched = true;
        return;
    }
    // A dropped ink that does not overprint still covers what lies below, so it becomes white
    // paint with the alpha of the colour.
    if (knocksOut(info, state)) {
        out = IDOMColor::createWith1Component(classFactory, IDOMColorSpaceDeviceGray::create(classFactory),
                                              color->getAlpha(), 1.0);
        return;
    }
    out = nullptr;
}

bool CColorConverterTransform::stepChangesNothing(const shared_ptr<IDOMColorSpace>& space,
                                                  const shared_ptr<IDOMColorSpace>& target) const {
    if (strictlyEqual(space, target)) return true;
    // An Indexed space kept as it is already holds its base's colours.
    return isType(space, eDOMColorSpaceIndexed) && !convertType[eDOMColorSpaceIndexed] &&
           strictlyEqual(baseOf(space), target);
}

// Answers false before touching out, so the caller can go on with the ordinary path. The template
// is used with lambdas of this file.
template <class F>
bool CColorConverterTransform::viaSpotPath(const shared_ptr<IDOMColorSpace>& space, CColorConverterExtraInfo& info,
                                           F&& convert) {
    if (!spotOptionsSet() && retainedSpots.empty()) return false;
    const shared_ptr<IDOMColorSpaceDeviceN> deviceN = spotSpaceOf(space);
    if (!deviceN) return false;
    // The scope lasts through convert, which needs a list in the record when useColorantList is
    // set, and puts the previous one back afterwards.
    CColorantListScope scope(*this, info, deviceN);
    if (hasUnlistedSpotColorant(deviceN, info.colorants ? *info.colorants : CColorantList())) return false;
    convert(deviceN);
    return true;
}

// Tries the spot path, then the tests that end early, then the steps. The result is the input
// pointer when no step changed it, which callers use to see that they need no copy.
void CColorConverterTransform::transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                                              const CTransformState& state) {
    poll(kPlace);
    if (!color) fail(KPL_ERR_BAD_ARGUMENTS);
    CColorConverterExtraInfo local;
    CColorConverterExtraInfo& info = recordOf(state, local);
    // Black is kept for text or for graphics as the record's node kind says; kind 27 never keeps
    // it.
    const bool preserveBlack =
        (info.nodeKind == 10 && preserveBlackText) || (info.nodeKind == 12 && preserveBlackGraphics);
    // Holds the colour in case out and color are the same variable, since out may be written
    // before the last use.
    const shared_ptr<IDOMColor> original = color;
    shared_ptr<IDOMColorSpace> space = original->getColorSpace();
    if (!space) fail(KPL_ERR_UNDEFINED);
    if (viaSpotPath(space, info, [&](const shared_ptr<IDOMColorSpaceDeviceN>&) {
            convertSpotColor(out, original, state, info, preserveBlack);
        }))
        return;
    if (!preserveDeviceN && isComplexColourSpace(space)) {
        out = nullptr;
        return;
    }
    if (!needsConversion(space)) {
        out = original;
        return;
    }
    if (!info.steps || info.steps->empty()) fail(KPL_ERR_GENERAL, kStepsMissing);
    int32_t intent = startIntent(state, space);
    int32_t bpc = state.blackPointCompensation;
    shared_ptr<IDOMColor> current = original;
    shared_ptr<IDOMColorSpace> currentSpace = space;
    const size_t count = info.steps->size();
    // Counts down with an unsigned index: the test happens before the decrement, so the loop ends
    // after entry 0, which is the target and thus the last step.
    for (size_t i = count; i-- > 0;) {
        const CConversionStep step = (*info.steps)[i];
        CConversionStep resolved;
        resolveConversionStep(resolved, currentSpace, step, intent, bpc, i == 0);
        const shared_ptr<IDOMColorSpace>& target = resolved.colorSpace;
        // resolveConversionStep has already moved intent and bpc on, so a skipped step still hands
        // its settings to the next.
        if (stepChangesNothing(currentSpace, target)) continue;
        // Cloned at the first real change and only once; later steps work on the clone. The
        // original may be shared with other brushes.
        if (current == original) {
            current = cloneAs<IDOMColor>(original, classFactory);
            if (!current) fail(KPL_ERR_UNDEFINED);
        }
        // The colour is expanded through its palette first, so that the conversion starts from
        // real components and not from an index.
        for (int depth = 0; isType(currentSpace, eDOMColorSpaceIndexed); ++depth) {
            if (depth >= kMaxIndexedDepth) fail(KPL_ERR_BAD_ARGUMENTS);
            resolveIndexedColour(classFactory, current);
            currentSpace = current->getColorSpace();
        }
        // The retargeted space has the same inks in the same order, so the tints stay and only the
        // space changes.
        if (preserveDeviceN && isType(currentSpace, eDOMColorSpaceDeviceN) && isType(target, eDOMColorSpaceDeviceN)) {
            current->setColorSpace(target, false);
        } else {
            if (isType(target, eDOMColorSpaceDeviceN)) fail(KPL_ERR_GENERAL, kDeviceNTarget);
            bool preserved = false;
            // Pure black can be recognised only in the colour's own space, that is in the
            // innermost step; further out it has already been converted.
            if (i == count - 1 && preserveBlack)
                preserved = preservePureBlack(classFactory, current, target, resolved.renderingIntent,
                                              resolved.blackPointCompensation);
            // Runs only when black was not kept. Here too the compensation comes before the
            // intent.
            if (!preserved)
                current->convertToColorSpace(target, uint32_t(resolved.blackPointCompensation),
                                             uint32_t(resolved.renderingIntent), classFactory);
            if (!keepOverprintMode) info.overprintModeTouched = true;
        }
        currentSpace = target;
    }
    out = std::move(current);
}

// --- Images --------------------------------------------------------------------------

void CColorConverterTransform::convertSpotImage(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                                const shared_ptr<IDOMColorSpaceDeviceN>& space,
                                                const CTransformState& state, CColorConverterExtraInfo& info) {
    if (!image || !info.steps || info.steps->empty() || (useColorantList && !info.colorants))
        fail(KPL_ERR_BAD_ARGUMENTS);
    if (targetColorSpace->getNumComponents() != 4) fail(KPL_ERR_CONFIGURATION);
    CComplexColourConversion conversion;
    CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion> steps;
    CColorantList colorants;
    shared_ptr<IDOMColorSpace> processTarget;
    prepareSpotConversion(conversion, space, info, state, false, steps, colorants, processTarget);
    if (!conversion.active) {
        out = image;
        return;
    }
    if (conversion.targetSpace) {
        // The filter gets the same merge flag, lists and steps as prepareSpotConversion used; if
        // they differed, the test above would speak of another conversion than the one the pixels
        // get.
        shared_ptr<IDOMImageSpotMergerFilter> filter = IDOMImageSpotMergerFilter::createVariant(
            classFactory, processTarget, mergeSpotColors || useColorantList, colorants, retainedSpots, droppedSpots,
            steps);
        shared_ptr<IDOMImage> filtered = IDOMFilteredImage::createWithFilter(classFactory, image, filter);
        out = IDOMCachedImage::create(classFactory, filtered, true, false);
        if (!keepOverprintMode) info.overprintModeTouched = true;
        return;
    }
    if (knocksOut(info, state)) {
        shared_ptr<IImageFrame> frame = image->getImageFrame(classFactory);
        if (!frame) fail(KPL_ERR_UNDEFINED);
        // The white image takes over size and resolution, so it covers the same area as the one it
        // replaces.
        out = makeWhiteImage(frame->getWidth(), frame->getHeight(), frame->getXResolution(), frame->getYResolution());
        return;
    }
    out = nullptr;
}

// Builds a filter chain and does not touch pixels itself. Each step adds to the list, and one
// filtered image over the base is made at the end.
void CColorConverterTransform::transformImageUncached(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                                      const CTransformState& state) {
    poll(kPlace);
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMImage> img = image;
    // Raw images go back untouched before their frame is opened.
    if (skipRenderedContent && img->isRawImage()) {
        out = img;
        return;
    }
    CColorConverterExtraInfo local;
    CColorConverterExtraInfo& info = recordOf(state, local);
    if (!state.extra) info.nodeKind = 27;
    shared_ptr<IImageFrame> frame = img->getImageFrame(classFactory);
    if (!frame) fail(KPL_ERR_UNDEFINED);
    const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    if (!space) fail(KPL_ERR_UNDEFINED);
    if (viaSpotPath(space, info, [&](const shared_ptr<IDOMColorSpaceDeviceN>& deviceN) {
            convertSpotImage(out, img, deviceN, state, info);
        }))
        return;
    if (!preserveDeviceN && isComplexColourSpace(space)) {
        out = nullptr;
        return;
    }
    if (!needsConversion(space)) {
        out = img;
        return;
    }
    if (!info.steps || info.steps->empty()) fail(KPL_ERR_GENERAL, kStepsMissing);
    CKPLVector<shared_ptr<IDOMImageFilter>, 1> filters;
    shared_ptr<IDOMImage> baseImage;
    // Taking the existing chain apart lets the steps see a trailing deindexer or substitution and
    // replace it.
    collectImageFilters(img, filters, baseImage);
    shared_ptr<IDOMColorSpace> current = space;
    int32_t intent = startIntent(state, space);
    int32_t bpc = state.blackPointCompensation;
    // done says that a step asked for some change, realNeeded that a change was more than a
    // relabelling, converterAdded that pixels have to be computed.
    bool done = false, realNeeded = false, converterAdded = false;
    const size_t count = info.steps->size();
    for (size_t i = count; i-- > 0;) {
        const CConversionStep step = (*info.steps)[i];
        CConversionStep resolved;
        resolveConversionStep(resolved, current, step, intent, bpc, i == 0);
        const shared_ptr<IDOMColorSpace>& target = resolved.colorSpace;
        if (stepChangesNothing(current, target)) continue;
        done = true;
        // With convertEquivalentSpaces on and leaveEquivalentImages off, equivalence is not tested
        // and every step counts as real.
        bool real = true;
        if (leaveEquivalentImages || !convertEquivalentSpaces)
            real = !current->isEquivalent(target, resolved.renderingIntent, uint32_t(resolved.blackPointCompensation));
        if (real) realNeeded = true;
        // For an Indexed RGB image and a CMYK target, the list goes from empty to a deindexer.
        // convertIndexedImageSpace then turns that into a substitution by the CMYK palette
        // followed by the deindexer, and current becomes CMYK.
        if (isType(current, eDOMColorSpaceIndexed) && convertType[eDOMColorSpaceIndexed]) {
            filters.push_back(IDOMImageDeindexerFilter::create(classFactory));
            current = baseOf(current);
        }
        // Also true for an image that came with a deindexer at its end: its palette can still be
        // converted instead of its pixels.
        if (isType(current, eDOMColorSpaceIndexed) ||
            (!filters.empty() && objectCast<IDOMImageDeindexerFilter>(filters.back()))) {
            current = convertIndexedImageSpace(filters, baseImage, current, target, resolved.renderingIntent,
                                               resolved.blackPointCompensation);
            continue;
        }
        if (real) {
            if (preserveDeviceN && isType(current, eDOMColorSpaceDeviceN) && isType(target, eDOMColorSpaceDeviceN)) {
                filters.push_back(IDOMImageColorSpaceSubstitutionFilter::create(classFactory, target));
            } else {
                filters.push_back(IDOMImageColorConverterFilter::create(classFactory, target, resolved.renderingIntent,
                                                                        resolved.blackPointCompensation));
                converterAdded = true;
            }
        } else {
            // Of two substitutions in a row only the later counts, so the earlier is replaced.
            if (!filters.empty() && objectCast<IDOMImageColorSpaceSubstitutionFilter>(filters.back()))
                filters.pop_back();
            filters.push_back(IDOMImageColorSpaceSubstitutionFilter::create(classFactory, target));
        }
        current = target;
    }
    // With leaveEquivalentImages, an image that would merely be relabelled comes back as the
    // original, and the filters gathered are discarded.
    if (!done || (leaveEquivalentImages && !realNeeded)) {
        out = img;
        return;
    }
    CKPLVector<shared_ptr<IDOMImageFilter>> list;
    for (const auto& f : filters) list.push_back(f);
    shared_ptr<IDOMImage> result = IDOMFilteredImage::create(classFactory, baseImage, list);
    // Only a converter filter makes a cache worth its space; relabelled images and converted
    // palettes are cheap to read again.
    if (converterAdded && cacheConvertedImages) result = IDOMCachedImage::create(classFactory, result, true, false);
    out = std::move(result);
}

// --- Brushes -------------------------------------------------------------------------

void CColorConverterTransform::transformGradientBrush(shared_ptr<IDOMBrush>& out,
                                                      const shared_ptr<IDOMGradientBrush>& brush,
                                                      const CTransformState& state) {
    convertGradientStops(out, brush, state);
    // The walk's default copies the brush whatever its stops became: a brush
    // whose every stop stayed is given back as itself.
    auto result = objectCast<IDOMGradientBrush>(out);
    // A dropped gradient, a result of another kind or the brush itself is left as the walk gave
    // it.
    if (!result || !brush || result == brush) return;
    const CDOMGradientStops before = brush->getStops(), after = result->getStops();
    if (before.size() != after.size()) return;
    for (uint32_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) return;
    out = brush;
}

// Needs a record of its own only when black is to be preserved somewhere; otherwise the state can
// be passed on as it is.
void CColorConverterTransform::convertGradientStops(shared_ptr<IDOMBrush>& out,
                                                    const shared_ptr<IDOMGradientBrush>& brush,
                                                    const CTransformState& state) {
    if (!preserveBlackText && !preserveBlackGraphics) {
        Base::transformGradientBrush(out, brush, state);
        return;
    }
    // Gradient stops are converted without black preservation.
    CColorConverterExtraInfo info;
    if (state.extra) info = *static_cast<const CColorConverterExtraInfo*>(state.extra);
    if (!info.steps) {
        info.steps = std::make_shared<CStepStack>();
        info.steps->push_back(CConversionStep{targetColorSpace, 1, 0});
    }
    // Kind 27 switches black preservation off in transformColor. Keeping single stops pure black
    // while their neighbours are converted would make the blend between them jump.
    info.nodeKind = 27;
    CTransformState s = state;
    s.extra = &info;
    Base::transformGradientBrush(out, brush, s);
    // The mark was set on the local copy, so it has to be carried back, or the node would keep its
    // overprint mode.
    if (info.overprintModeTouched && state.extra)
        static_cast<CColorConverterExtraInfo*>(state.extra)->overprintModeTouched = true;
}

void CColorConverterTransform::transformTilingPatternBrush(shared_ptr<IDOMBrush>& out,
                                                           const shared_ptr<IDOMTilingPatternBrush>& brush,
                                                           const CTransformState& state) {
    poll(kPlace);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    // Paint type 2 takes its colour from the brush and not from the pattern's content, so only
    // that colour is converted here; the other types go to the base walk.
    if (brush->getPaintType() != 2) {
        Base::transformTilingPatternBrush(out, brush, state);
        return;
    }
    const shared_ptr<IDOMColor> colour = brush->getPatternColor();
    if (!colour) {
        out = brush;
        return;
    }
    shared_ptr<IDOMColor> newColour;
    transformColor(newColour, colour, state);
    if (!newColour) {
        out = nullptr;
    } else if (newColour == colour) {
        out = brush;
    } else {
        shared_ptr<IDOMTilingPatternBrush> copy = cloneAs<IDOMTilingPatternBrush>(brush, classFactory);
        if (!copy) fail(KPL_ERR_UNDEFINED);
        copy->setPatternColor(newColour);
        out = std::move(copy);
    }
}

// Picks the template instance by the brush type, as the four shading classes are handled through
// their own types.
void CColorConverterTransform::transformShadingPatternBrush(shared_ptr<IDOMBrush>& out,
                                                            const shared_ptr<IDOMShadingPatternBrush>& brush,
                                                            const CTransformState& state) {
    poll(kPlace);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    switch (brush->getBrushType()) {
        case eDOMShadingPatternType1Brush:
            out = convertShadingBrush(objectCast<IDOMShadingPatternType1Brush>(brush), state);
            break;
        case eDOMShadingPatternType2Brush:
            out = convertShadingBrush(objectCast<IDOMShadingPatternType2Brush>(brush), state);
            break;
        case eDOMShadingPatternType3Brush:
            out = convertShadingBrush(objectCast<IDOMShadingPatternType3Brush>(brush), state);
            break;
        case eDOMShadingPatternType4567Brush:
            out = convertShadingBrush(objectCast<IDOMShadingPatternType4567Brush>(brush), state);
            break;
        default: fail(KPL_ERR_BAD_BRUSH, "Invalid shading brush type for a shading pattern");
    }
}

void CColorConverterTransform::transformSoftMaskBrush(shared_ptr<IDOMBrush>& out,
                                                      const shared_ptr<IDOMSoftMaskBrush>& brush,
                                                      const CTransformState& state) {
    poll(kPlace);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    // With the option off, masks of type 1 keep their spaces; masks of other types still go to the
    // base walk.
    if (!convertLuminositySoftMasks && brush->getMaskType() == 1) {
        out = brush;
        return;
    }
    Base::transformSoftMaskBrush(out, brush, state);
}

// Converts only the brush inside. The mask stays, and the brush is cloned only when the inner one
// came back as another object.
void CColorConverterTransform::transformMaskedBrush(shared_ptr<IDOMBrush>& out,
                                                    const shared_ptr<IDOMMaskedBrush>& brush,
                                                    const CTransformState& state) {
    poll(kPlace);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMBrush> sub = brush->getSubBrush();
    if (!sub) {
        out = brush;
        return;
    }
    shared_ptr<IDOMBrush> newSub;
    transformBrush(newSub, sub, state.brushUsage, state);
    if (!newSub) {
        out = nullptr;
    } else if (newSub == sub) {
        out = brush;
    } else {
        shared_ptr<IDOMMaskedBrush> copy = cloneAs<IDOMMaskedBrush>(brush, classFactory);
        if (!copy) fail(KPL_ERR_UNDEFINED);
        copy->setSubBrush(newSub);
        out = std::move(copy);
    }
}

// --- Shadings ------------------------------------------------------------------------

template <class T>
shared_ptr<IDOMBrush> CColorConverterTransform::convertShadingBrush(const shared_ptr<T>& brush,
                                                                    const CTransformState& state) {
    poll(kPlace);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    CTransformState s = state;
    CColorConverterExtraInfo local;
    CColorConverterExtraInfo& info = recordOf(state, local);
    // The state's copy must lead to a record, since both spot routines fail without one.
    s.extra = &info;
    shared_ptr<IDOMColorSpace> space = brush->getColorSpace();
    if (!space) fail(KPL_ERR_BAD_BRUSH);
    if (spotOptionsSet()) {
        if (shared_ptr<IDOMColorSpaceDeviceN> deviceN = spotSpaceOf(space)) {
            CColorantListScope scope(*this, info, deviceN);
            if (!hasUnlistedSpotColorant(deviceN, info.colorants ? *info.colorants : CColorantList())) {
                shared_ptr<IDOMBrush> answer;
                // A mesh without a function holds its inks at the vertices, so those are converted
                // one by one. In the other shadings the colours come from a function, which is
                // sampled anew.
                if (brush->getBrushType() == eDOMShadingPatternType4567Brush && !brush->getFunction())
                    answer = convertSpotMeshShading(objectCast<IDOMShadingPatternType4567Brush>(brush), s);
                else
                    answer = mergeShadingSpots(brush, s);
                // An answer that is the brush itself means nothing was converted, so the overprint
                // mode stays.
                if (!keepOverprintMode && answer != shared_ptr<IDOMBrush>(brush)) info.overprintModeTouched = true;
                return answer;
            }
        }
    }
    if (!preserveDeviceN && isComplexColourSpace(space)) return nullptr;
    if (!needsConversion(space)) return brush;
    int32_t intent = startIntent(state, space);
    int32_t bpc = state.blackPointCompensation;
    shared_ptr<T> working = brush;
    const size_t count = info.steps->size();
    for (size_t i = count; i-- > 0;) {
        const CConversionStep step = (*info.steps)[i];
        CConversionStep resolved;
        resolveConversionStep(resolved, space, step, intent, bpc, i == 0);
        const shared_ptr<IDOMColorSpace>& target = resolved.colorSpace;
        if (stepChangesNothing(space, target)) continue;
        if (working == brush) {
            working = cloneAs<T>(brush, classFactory);
            if (!working) fail(KPL_ERR_UNDEFINED);
        }
        if (isType(space, eDOMColorSpaceIndexed)) {
            space = baseOf(space);
            working->resolveIndexedColorSpace(classFactory);
        }
        // The background is a colour with its own space, so it has to follow the brush's. A copy
        // is relabelled, which leaves the colour object itself as it was for other holders.
        auto relabelBackground = [&] {
            if (shared_ptr<IDOMColor> bg = working->getBackground()) {
                shared_ptr<IDOMColor> copy = cloneAs<IDOMColor>(bg, classFactory);
                if (!copy) fail(KPL_ERR_UNDEFINED);
                copy->setColorSpace(target, false);
                working->setBackground(copy);
            }
        };
        if (preserveDeviceN && isType(space, eDOMColorSpaceDeviceN) && isType(target, eDOMColorSpaceDeviceN)) {
            working->setColorSpace(target);
            relabelBackground();
        } else {
            // Equivalent spaces keep their numbers and get a new label. DeviceN is left out of
            // this, so that its inks are always converted here.
            if (!convertEquivalentSpaces && !isType(space, eDOMColorSpaceDeviceN) &&
                space->isEquivalent(target, resolved.renderingIntent, uint32_t(resolved.blackPointCompensation))) {
                working->setColorSpace(target);
                relabelBackground();
            } else {
                working->convertColorSpace(classFactory, target, uint32_t(resolved.renderingIntent),
                                           uint32_t(resolved.blackPointCompensation));
            }
            if (!keepOverprintMode) info.overprintModeTouched = true;
        }
        space = target;
    }
    return working;
}

// Converts the colour of each mesh vertex and leaves the geometry alone. The reader then blends
// between converted vertex colours.
shared_ptr<IDOMBrush> CColorConverterTransform::convertSpotMeshShading(
    const shared_ptr<IDOMShadingPatternType4567Brush>& brush, const CTransformState& state) {
    if (!brush || !state.extra) fail(KPL_ERR_BAD_ARGUMENTS);
    CColorConverterExtraInfo& info = *static_cast<CColorConverterExtraInfo*>(state.extra);
    if (!info.steps || info.steps->empty() || (useColorantList && !info.colorants)) fail(KPL_ERR_BAD_ARGUMENTS);
    if (targetColorSpace->getNumComponents() != 4) fail(KPL_ERR_CONFIGURATION);
    if (brush->getFunction()) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMColorSpace> space = brush->getColorSpace();
    const bool wasIndexed = isType(space, eDOMColorSpaceIndexed);
    shared_ptr<IDOMColorSpaceDeviceN> deviceN = spotSpaceOf(space);
    if (!deviceN) fail(KPL_ERR_BAD_ARGUMENTS);
    CComplexColourConversion conversion;
    CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion> steps;
    CColorantList colorants;
    shared_ptr<IDOMColorSpace> processTarget;
    prepareSpotConversion(conversion, deviceN, info, state, false, steps, colorants, processTarget);
    // Returning the brush itself tells the caller that nothing changed.
    if (!conversion.active) return brush;
    if (!conversion.targetSpace) {
        if (!knocksOut(info, state)) return nullptr;
        shared_ptr<IDOMBrush> white = makeSolidGrayBrush(classFactory, 1.0f);
        // The shading gives way to plain white with the same opacity, as there is no ink left to
        // shade.
        white->setOpacity(brush->getOpacity());
        return white;
    }
    shared_ptr<IDOMShadingPatternType4567Brush> source = brush;
    // Resolving changes the brush in place, so it is done on a clone; the vertex colours then hold
    // one value per ink and not an index.
    if (wasIndexed) {
        source = cloneAs<IDOMShadingPatternType4567Brush>(brush, classFactory);
        source->resolveIndexedColorSpace(classFactory);
    }
    const uint32_t n = deviceN->getNumComponents();
    const uint32_t nOut = conversion.targetSpace->getNumComponents();
    if (n == 0 || n > 32 || nOut == 0 || nOut > 32) fail(KPL_ERR_BAD_ARGUMENTS);
    IDOMShadingPatternType4567Brush::CMeshEntries entries = source->getMeshEntries();
    // Both arrays have the full 32 values the conversion is told of; entries past the ink count
    // stay 0.
    float values[32] = {}, out[32] = {};
    for (auto& entry : entries) {
        poll(kPlace);
        for (auto& colour : entry.colors) {
            // A vertex with another number of values than the space has inks is an error; reading
            // on would go past its end or mix in values of the vertex before.
            if (colour.size() != n) fail(KPL_ERR_BAD_BRUSH);
            for (uint32_t k = 0; k < n; ++k) values[k] = colour[k];
            complexColourConvertComponents(conversion, values, 32, out, 32);
            // The count may change, for instance from 2 inks to 4 components, so the list is
            // emptied and filled again.
            colour.clear();
            for (uint32_t k = 0; k < nOut; ++k) colour.push_back(out[k]);
        }
    }
    shared_ptr<IDOMColor> background;
    // A brush without a background leaves this null, and the clone gets none either.
    if (shared_ptr<IDOMColor> bg = source->getBackground())
        complexColourConvertColor(conversion, background, bg, classFactory);
    shared_ptr<IDOMShadingPatternType4567Brush> clone = cloneAs<IDOMShadingPatternType4567Brush>(source, classFactory);
    clone->setBackground(background);
    clone->setColorSpace(conversion.targetSpace);
    // Converted values rarely fall on the coarse levels of a small depth: 4 bits become 8, while
    // 16 stay 16.
    if (clone->getBitsPerComponent() < 8) clone->setBitsPerComponent(8);
    clone->setMeshEntries(entries);
    return clone;
}

template <class T>
shared_ptr<IDOMBrush> CColorConverterTransform::mergeShadingSpots(const shared_ptr<T>& brush,
                                                                  const CTransformState& state) {
    if (!brush || !state.extra) fail(KPL_ERR_BAD_ARGUMENTS);
    CColorConverterExtraInfo& info = *static_cast<CColorConverterExtraInfo*>(state.extra);
    if (!info.steps || info.steps->empty() || (useColorantList && !info.colorants)) fail(KPL_ERR_BAD_ARGUMENTS);
    if (targetColorSpace->getNumComponents() != 4) fail(KPL_ERR_CONFIGURATION);
    auto deviceN = objectCast<IDOMColorSpaceDeviceN>(brush->getColorSpace());
    if (!deviceN || !isType(deviceN, eDOMColorSpaceDeviceN)) fail(KPL_ERR_BAD_ARGUMENTS);
    CComplexColourConversion conversion;
    CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion> steps;
    CColorantList colorants;
    shared_ptr<IDOMColorSpace> processTarget;
    prepareSpotConversion(conversion, deviceN, info, state, false, steps, colorants, processTarget);
    if (!conversion.active) return brush;
    if (!conversion.targetSpace) {
        if (!knocksOut(info, state)) return nullptr;
        shared_ptr<IDOMBrush> white = makeSolidGrayBrush(classFactory, 1.0f);
        white->setOpacity(brush->getOpacity());
        return white;
    }
    const shared_ptr<IDOMColorSpace> result = conversion.targetSpace;
    shared_ptr<IDOMFunction> f = brush->getFunction();
    shared_ptr<IDOMFunction> newFunction = f;
    if (f && (f->getNumInputs() == 1 || f->getNumInputs() == 2)) {
        const uint32_t nIn = f->getNumInputs();
        const uint32_t nOut = result->getNumComponents();
        if (deviceN->getNumComponents() > 32)
            fail(KPL_ERR_BAD_COLOR_SPACE, "Invalid number of color components in shading function color space");
        if (nOut == 0 || nOut > 32 || f->getNumOutputs() > 32) fail(KPL_ERR_BAD_ARGUMENTS);
        IDOMSampledFunction::Data data;
        data.numInputs = nIn;
        data.numOutputs = nOut;
        // Pairs of minimum and maximum, one for each input; the second pair stays unused for a
        // function of one input.
        float d[4] = {0, 1, 0, 1};
        for (uint32_t k = 0; k < nIn; ++k) {
            f->getDomain(k, d[2 * k], d[2 * k + 1]);
            data.domain.push_back(d[2 * k]);
            data.domain.push_back(d[2 * k + 1]);
            // Each input gets 256 samples, and encoding its domain to 0 to 255 makes the sample
            // number and the encoded input the same.
            data.size.push_back(256);
            data.encode.push_back(0);
            data.encode.push_back(255);
        }
        float lo[32], hi[32];
        for (uint32_t k = 0; k < nOut; ++k) {
            lo[k] = 0;
            hi[k] = 1;
            // A missing or empty range falls back to 0 to 1. This also keeps the division by hi -
            // lo below from dividing by zero, and the reversed test catches values that are not
            // numbers.
            if (!result->getComponentRange(uint8_t(k), lo[k], hi[k]) || !(hi[k] > lo[k])) {
                lo[k] = 0;
                hi[k] = 1;
            }
            data.range.push_back(lo[k]);
            data.range.push_back(hi[k]);
            data.decode.push_back(lo[k]);
            data.decode.push_back(hi[k]);
        }
        data.bitsPerSample = 8;
        // Two inputs need 256 * 256 = 65536 points; with four outputs that makes 262144 bytes.
        const size_t points = nIn == 1 ? 256 : 65536;
        data.samples.resize(uint32_t(points * nOut));
        float in[2] = {};
        float values[32] = {};
        float converted[32] = {};
        for (size_t p = 0; p < points; ++p) {
            if ((p & 4095) == 0) poll(kPlace);
            // The low byte of the point is the first input, which varies fastest, as a sampled
            // function expects. Point 515 is x = 3, y = 2; with one input y stays 0.
            const uint32_t x = uint32_t(p & 255), y = uint32_t(p >> 8);
            // Divided by 255 and not 256, so that the last sample lands on the end of the domain.
            // For a domain of 0 to 2, x = 51 gives 0.4 and x = 255 gives 2.
            in[0] = d[0] + float(x) * (d[1] - d[0]) / 255.0f;
            if (nIn == 2) in[1] = d[2] + float(y) * (d[3] - d[2]) / 255.0f;
            // Cleared for each point, so that entries the function does not write are 0 and not
            // left over.
            std::fill(std::begin(values), std::end(values), 0.0f);
            f->evaluate(in, values);
            complexColourConvertComponents(conversion, values, 32, converted, 32);
            for (uint32_t k = 0; k < nOut; ++k) {
                // Scales the value into its range and rounds to a byte. With a range of 0 to 100,
                // 25 becomes 0.25, then 63.75, and is stored as 64; the clamp keeps values outside
                // the range from wrapping round.
                float v = (converted[k] - lo[k]) / (hi[k] - lo[k]);
                v = std::clamp(v, 0.0f, 1.0f);
                data.samples[uint32_t(p * nOut + k)] = uint8_t(v * 255.0f + 0.5f);
            }
        }
        newFunction = createInstance<IDOMSampledFunction>(classFactory, DOMClassID::CDOMSampledFunction, &data);
        if (!newFunction) fail(KPL_ERR_UNDEFINED);
    }
    shared_ptr<IDOMColor> background;
    if (shared_ptr<IDOMColor> bg = brush->getBackground()) complexColourConvertColor(conversion, background, bg, classFactory);
    shared_ptr<T> clone = cloneAs<T>(brush, classFactory);
    if (!clone) fail(KPL_ERR_UNDEFINED);
    // Background, space and function change together on the clone, since each is stated in
    // components of the new space.
    clone->setBackground(background);
    clone->setColorSpace(result);
    if (newFunction) clone->setFunction(newFunction);
    return clone;
}

}  // namespace TulnOrvo
