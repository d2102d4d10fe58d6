// The colour converter: its options, the conversion-step stack and the
// hooks, on small DOM content.
#include <cstdlib>

#include "colourconverter-priv.h"
#include "complexcolour.h"
#include "domderivedimages.h"
#include "pdfobjects.h"
#include "pvalue.h"
#include "colourtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Step = CColorConverterTransform::CConversionStep;
using Info = IDOMColorSpaceDeviceN::CColorantInfo;

// Creates the converter through its public factory, then casts it to the implementing class so
// that tests can reach the step, filter and DeviceN methods. A null target leaves the default one
// in place. A failed cast is reported here and the null is passed on.
shared_ptr<CColorConverterTransform> converter(const shared_ptr<IDOMColorSpace>& target = nullptr) {
    shared_ptr<IColorConverterTransform> t = IColorConverterTransform::create(root(), nullptr);
    auto c = objectCast<CColorConverterTransform>(t);
    if (!c) ADD_FAILURE() << "not the converter's class";
    if (c && target) c->setTargetColorSpace(target);
    return c;
}

// --- Options -------------------------------------------------------------------------

TEST(ColourConverter, DefaultsAndRefusedArguments) {
    shared_ptr<CColorConverterTransform> c = converter();
    EXPECT_EQ(c->getTargetColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    EXPECT_FALSE(c->optionIntentOverridden());
    EXPECT_EQ(c->optionRenderingIntent(), 0);
    EXPECT_TRUE(c->optionUseContentRenderingIntent());
    // Space types 0 to 10 are the accepted range; 11, the first value past it, is among the
    // refusals below. ICC component counts run from 1 to 32 in the same way, with 0 and 33
    // refused.
    for (uint32_t type = 0; type <= 10; ++type) EXPECT_TRUE(c->getConvertColorSpaceType(type)) << type;
    for (uint32_t n = 1; n <= 32; ++n) EXPECT_TRUE(c->optionConvertICC(n)) << n;
    EXPECT_FALSE(c->optionMergeSpotColors());
    EXPECT_FALSE(c->optionPreserveDeviceN());
    EXPECT_TRUE(c->optionUseGroupColorSpaces());

    // Taken before the refused calls and compared after them. As the hash follows the stored
    // options, an equal value shows that no setter stored its argument before throwing.
    const uint64_t before = c->getIdentityHash();
    struct Refusal {
        const char* name;
        std::function<void()> call;
    };
    // Getters and setters refuse alike, with code 16 and the converter's own place string. The
    // place is checked so that an error raised deeper down, with the same code, does not pass as
    // argument checking.
    for (const Refusal& r : {
             Refusal{"type 11 get", [&] { c->getConvertColorSpaceType(11); }},
             Refusal{"type 11 set", [&] { c->setConvertColorSpaceType(11, false); }},
             Refusal{"intent 4", [&] { c->setRenderingIntent(4); }},
             Refusal{"ICC count 0", [&] { c->setConvertICCBasedComponentCount(0, false); }},
             Refusal{"ICC count 33", [&] { c->setConvertICCBasedComponentCount(33, false); }},
             Refusal{"null target", [&] { c->setTargetColorSpace(nullptr); }},
             Refusal{"Indexed target",
                     [&] { c->setTargetColorSpace(IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {0, 0, 0})); }},
             Refusal{"DeviceN target", [&] { c->setTargetColorSpace(deviceN({{"Spot", {0, 1, 0, 0}}})); }},
             Refusal{"DeviceCMY target", [&] { c->setTargetColorSpace(IDOMColorSpaceDeviceCMY::create(f())); }},
             Refusal{"null profile", [&] { c->setTargetICCProfile(nullptr); }},
         }) {
        SCOPED_TRACE(r.name);
        CCaught e = caught(r.call);
        EXPECT_EQ(e.code, 16);
        EXPECT_EQ(e.place, kColourConverterPlace);
    }
    EXPECT_EQ(c->getIdentityHash(), before);
    // The refused intent 4 must not have switched the override on, which would make later
    // conversions ignore the intents found in the content.
    EXPECT_FALSE(c->optionIntentOverridden());

    // Type 6 off clears every ICC count; the DeviceCMY flag is its own.
    c->setConvertColorSpaceType(6, false);
    for (uint32_t n = 1; n <= 32; ++n) EXPECT_FALSE(c->optionConvertICC(n)) << n;
    c->setConvertColorSpaceType(10, false);
    EXPECT_FALSE(c->getConvertColorSpaceType(10));
    // Types 9 and 10 have separate flags: clearing 10 leaves 9 as it was.
    EXPECT_TRUE(c->getConvertColorSpaceType(9));
}

TEST(ColourConverter, IdentityHashFollowsEveryStoredValue) {
    shared_ptr<CColorConverterTransform> c = converter();
    const shared_ptr<IDOMColorSpace> target = c->getTargetColorSpace();
    uint64_t h = c->getIdentityHash();
    // Setting what is already set must not move the hash, or equal converters would stop sharing
    // results just because a setter was called.
    c->setTargetColorSpace(target);
    EXPECT_EQ(c->getIdentityHash(), h) << "the same target object";
    c->setLeaveDeviceColorSpaces(false);
    EXPECT_EQ(c->getIdentityHash(), h) << "an equal value";
    // The changes pile up on one converter, and each is compared with the state just before it,
    // not with the defaults. Each must therefore store a value that differs from the current one;
    // the black entry reads the current text option and inverts it for that reason.
    std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"target", [&] { c->setTargetColorSpace(cmyk()); }},
        {"intent", [&] { c->setRenderingIntent(2); }},
        {"content intent", [&] { c->setUseContentRenderingIntent(false); }},
        {"black", [&] { c->setPreservePureBlack(!c->optionPreserveBlackText(), true); }},
        {"device", [&] { c->setLeaveDeviceColorSpaces(true); }},
        {"by count", [&] { c->setDeviceTargetByComponentCount(true); }},
        {"alternate", [&] { c->setCheckDeviceNAlternate(true); }},
        {"colorant spaces", [&] { c->setCheckDeviceNColorantSpaces(false); }},
        {"DeviceN", [&] { c->setPreserveDeviceN(true); }},
        {"equivalent images", [&] { c->setLeaveEquivalentImages(true); }},
        {"rendered", [&] { c->setSkipRenderedContent(true); }},
        {"equivalent spaces", [&] { c->setConvertEquivalentSpaces(true); }},
        {"type", [&] { c->setConvertColorSpaceType(9, false); }},
        {"ICC count", [&] { c->setConvertICCBasedComponentCount(3, false); }},
        {"ICC version", [&] { c->setMaxICCProfileVersion(4, 2); }},
        {"luminosity", [&] { c->setConvertLuminositySoftMasks(false); }},
        {"groups", [&] { c->setUseGroupColorSpaces(false); }},
        {"overprint mode", [&] { c->setKeepOverprintMode(false); }},
        {"spots", [&] { c->setSpotColorOptions(true, false, {}, {}, {KPLSysString("Gold")}, true); }},
    };
    for (auto& [name, change] : changes) {
        change();
        EXPECT_NE(c->getIdentityHash(), h) << name;
        // Moves the reference forward, so an option that leaves the hash alone fails under its own
        // name and is not hidden by an earlier change.
        h = c->getIdentityHash();
    }
    // Two converters with equal options share keys.
    EXPECT_EQ(converter()->getIdentityHash(), converter()->getIdentityHash());
}

TEST(ColourConverter, EnvironmentSwitchStopsCachingConvertedImages) {
    const char* name = "ORVO_DONT_CACHE_CONVERTED_IMAGES";
    struct Case {
        const char* label;
        const char* value;  // null: unset
        bool caches;
    };
    // One character more than the 260 that are accepted; a value this long is treated as if the
    // variable were unset.
    const std::string longValue(261, 'x');
    for (const Case& c : {Case{"unset", nullptr, true}, Case{"empty", "", true}, Case{"one", "1", false},
                          Case{"over 260 characters", longValue.c_str(), true}}) {
        SCOPED_TRACE(c.label);
        if (c.value)
            setenv(name, c.value, 1);
        else
            unsetenv(name);
        // The converter has to be made after the variable is set, because the switch is read at
        // construction: ImagesMergedCachedOrKnockedOutWhite clears the variable straight after
        // making its converter and still gets the uncached behaviour.
        shared_ptr<CColorConverterTransform> t = converter(cmyk());
        EXPECT_EQ(t->cachesConvertedImages(), c.caches);
        // The image of a conversion is cached exactly when the switch allows it.
        shared_ptr<IDOMImage> out;
        t->transformImage(out, trivialImage(rgb()), CTransformState());
        ASSERT_TRUE(out);
        // The outermost object tells the two apart: with caching, the filtered image sits inside a
        // cached one; without it, the filtered image itself is returned.
        EXPECT_EQ(bool(objectCast<IDOMCachedImage>(out)), c.caches);
        EXPECT_EQ(bool(objectCast<IDOMFilteredImage>(out)), !c.caches);
    }
    // The environment belongs to the whole process, so a value left behind would change the
    // converters that later tests create.
    unsetenv(name);
}

// --- The step stack ------------------------------------------------------------------

TEST(ColourConverterSteps, IntentsAndBlackPointCompensationMoveOutward) {
    shared_ptr<CColorConverterTransform> c = converter();
    // A step holds a space, a rendering intent and a black point compensation flag. The three here
    // stand for a colour inside a group on a page with a page group, and are resolved from the
    // innermost step outward.
    const Step target{cmyk(), 1, 0}, pageGroup{srgb(), 3, 1}, group{rgb(), 0, 0};
    for (bool overridden : {false, true}) {
        SCOPED_TRACE(overridden ? "intent forced to 3" : "content intents");
        if (overridden) c->setRenderingIntent(3);
        // Both variables are read and written by each call: a step converts with the values handed
        // in, then leaves its own for the next step. From 2 and 1, the group uses 2 and 1 and
        // leaves 0 and 0, the page group uses those and leaves 3 and 1, and the target uses 3 and
        // 1. The target's own 1 and 0 take no part. A forced intent replaces the intents alone;
        // the compensation still moves outward.
        int32_t intent = 2, bpc = 1;
        Step r;
        c->resolveConversionStep(r, iccCmyk(), group, intent, bpc, false);
        EXPECT_TRUE(r.colorSpace->equals(rgb(), true));
        EXPECT_EQ(r.renderingIntent, overridden ? 3 : 2);
        EXPECT_EQ(r.blackPointCompensation, 1);
        // The source is now the space that the previous step produced, as it is when a colour
        // passes through the stack.
        c->resolveConversionStep(r, rgb(), pageGroup, intent, bpc, false);
        EXPECT_EQ(r.renderingIntent, overridden ? 3 : group.renderingIntent);
        EXPECT_EQ(r.blackPointCompensation, group.blackPointCompensation);
        c->resolveConversionStep(r, srgb(), target, intent, bpc, true);
        EXPECT_TRUE(r.colorSpace->equals(cmyk(), true));
        EXPECT_EQ(r.renderingIntent, overridden ? 3 : pageGroup.renderingIntent);
        EXPECT_EQ(r.blackPointCompensation, pageGroup.blackPointCompensation);
    }
    int32_t intent = 0, bpc = 0;
    Step r;
    // A missing source space and a step without a space are both refused as bad arguments, before
    // any conversion is attempted.
    EXPECT_EQ(caught([&] { c->resolveConversionStep(r, nullptr, target, intent, bpc, true); }).code, 16);
    EXPECT_EQ(caught([&] { c->resolveConversionStep(r, rgb(), Step{}, intent, bpc, true); }).code, 16);
}

TEST(ColourConverterSteps, DeviceFamilyAtTheFrontStep) {
    struct Case {
        bool leave, byCount;
        shared_ptr<IDOMColorSpace> source;
        int32_t expected;  // the type of the resolved space
    };
    // The colorant names matter little here; the component count decides the outcome when both
    // device options are on.
    const shared_ptr<IDOMColorSpace> five =
        deviceN({{"A", {1, 0, 0, 0}}, {"B", {0, 1, 0, 0}}, {"C", {0, 0, 1, 0}}, {"D", {0, 0, 0, 1}}, {"E", {1, 1, 0, 0}}});
    const shared_ptr<IDOMColorSpace> two = deviceN({{"A", {1, 0, 0, 0}}, {"B", {0, 1, 0, 0}}});
    // With both options on, 1 and 5 components end in DeviceCMYK, and 2 and 3 in DeviceRGB. With
    // just one of them on, the step's own sRGB space is used.
    const std::vector<Case> cases = {
        {true, true, sgray(), eDOMColorSpaceDeviceCMYK},     {true, true, five, eDOMColorSpaceDeviceCMYK},
        {true, true, srgb(), eDOMColorSpaceDeviceRGB},       {true, true, two, eDOMColorSpaceDeviceRGB},
        {true, false, sgray(), eDOMColorSpacesRGB},          {false, true, sgray(), eDOMColorSpacesRGB},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.leave) + std::to_string(k.byCount) + " " +
                     std::to_string(k.source->getNumComponents()));
        shared_ptr<CColorConverterTransform> c = converter(srgb());
        c->setLeaveDeviceColorSpaces(k.leave);
        c->setDeviceTargetByComponentCount(k.byCount);
        int32_t intent = 0, bpc = 0;
        Step r;
        // The last argument marks the step at the front of the stack. The same call with false,
        // below, must ignore the device options, as a step further in works in its group's space.
        c->resolveConversionStep(r, k.source, Step{srgb(), 1, 0}, intent, bpc, true);
        EXPECT_EQ(r.colorSpace->getColorSpaceType(), k.expected);
        // Not at the front: the step's own space.
        c->resolveConversionStep(r, k.source, Step{srgb(), 1, 0}, intent, bpc, false);
        EXPECT_EQ(r.colorSpace->getColorSpaceType(), eDOMColorSpacesRGB);
    }
}

// With the colorant spaces checked, an NChannel space over the target whose
// process space needs converting is rebuilt over the target with every
// colorant an ink; a process space left alone (gray here) keeps the space as
// it came, and so does checking the alternate alone.
TEST(ColourConverterSteps, AnNChannelProcessSpaceToConvertIsRebuiltAway) {
    // The colorants' values are CMYK, so Red is magenta plus yellow. The first three could also be
    // read as the components of an RGB process space, which is what nchannel() sets up.
    shared_ptr<IDOMColorSpaceDeviceN> base =
        deviceN({{"Red", {0, 1, 1, 0}}, {"Green", {1, 0, 1, 0}}, {"Blue", {1, 1, 0, 0}}, {"Gold", {0, 0.2f, 1, 0}}});
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    for (uint8_t i = 0; i < 4; ++i) colorants.push_back(base->getColorant(i));
    // Builds a space with the same four colorants and tint transform, naming as many of them as
    // process colorants as the process space has components: Red, Green and Blue for RGB, but just
    // Red for gray. The rest count as spots.
    auto nchannel = [&](const shared_ptr<IDOMColorSpace>& process) {
        CKPLVector<KPLSysString> names;
        for (uint8_t i = 0; i < process->getNumComponents(); ++i) names.push_back(base->getColorantName(i));
        return IDOMColorSpaceDeviceN::create(f(), colorants, cmyk(), base->getTintTransform(), process, names, {}, true);
    };
    const shared_ptr<IDOMColorSpaceDeviceN> overRgb = nchannel(rgb()), overGray = nchannel(gray());
    for (const bool colorantSpaces : {true, false}) {
        SCOPED_TRACE(colorantSpaces);
        shared_ptr<CColorConverterTransform> c = converter(cmyk());
        // Gray is left alone, RGB is converted, and DeviceN itself is not converted as a type.
        // What happens to the two spaces then depends on their process space and on the checking
        // options.
        c->setConvertColorSpaceType(eDOMColorSpaceDeviceGray, false);
        c->setConvertColorSpaceType(eDOMColorSpaceDeviceRGB, true);
        c->setConvertColorSpaceType(eDOMColorSpaceDeviceN, false);
        c->setCheckDeviceNAlternate(true);
        c->setCheckDeviceNColorantSpaces(colorantSpaces);
        c->setPreserveDeviceN(true);
        // Pointers are compared, so an equal copy would fail. Handing back the very same object is
        // how the method reports that nothing had to change, and it does so here in both rounds.
        EXPECT_EQ(c->retargetDeviceNSpace(overGray, cmyk(), 1, 0).get(), static_cast<IDOMColorSpace*>(overGray.get()));
        shared_ptr<IDOMColorSpace> out = c->retargetDeviceNSpace(overRgb, cmyk(), 1, 0);
        if (!colorantSpaces) {
            EXPECT_EQ(out.get(), static_cast<IDOMColorSpace*>(overRgb.get()));
            continue;
        }
        auto dn = objectCast<IDOMColorSpaceDeviceN>(out);
        ASSERT_TRUE(dn);
        // The rebuilt space has no process part left: the former process colorants are now inks
        // like Gold, in their old order, so tint values written for the old space still address
        // the same colorants.
        EXPECT_FALSE(dn->getProcessColorSpace());
        ASSERT_EQ(dn->getNumComponents(), 4);
        EXPECT_TRUE(dn->getAlternateSpace()->equals(cmyk(), true));
        for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(dn->getColorantName(i), base->getColorantName(i));
        // Each colorant alone at full tint gives its colour through the old space.
        for (uint8_t i = 0; i < 4; ++i) {
            float full[4] = {}, got[4] = {}, want[4] = {};
            // One colorant at a time is set to 1 and the rest stay 0, so an error in one ink's
            // conversion cannot be hidden by another. The tolerance of 0.02 is about 5 levels of
            // 255.
            full[i] = 1;
            dn->getTintTransform()->evaluate(full, got);
            base->getTintTransform()->evaluate(full, want);
            for (uint8_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 0.02) << int(i) << " " << int(k);
        }
    }
}

TEST(ColourConverterSteps, DeviceNRetargetedAndIndexedResolvedAsItsBase) {
    shared_ptr<CColorConverterTransform> c = converter(rgb());
    shared_ptr<IDOMColorSpaceDeviceN> overRgb = deviceN({{"Gold", {1, 0.8f, 0}}, {"Blue", {0, 0, 1}}}, rgb());
    // Alternate already the target, no colorant space of its own: the same object.
    EXPECT_EQ(c->retargetDeviceNSpace(overRgb, rgb(), 1, 0).get(), static_cast<IDOMColorSpace*>(overRgb.get()));
    // Onto another space: the same names, the solid colorants converted as tints.
    shared_ptr<IDOMColorSpaceDeviceN> overCmyk = deviceN({{"Gold", {0, 0.2f, 1, 0}}, {"Blue", {1, 0.5f, 0, 0}}});
    // The alternate space differs from the target, so a new DeviceN space is built. Names and
    // their order must survive, since content refers to the components by position.
    shared_ptr<IDOMColorSpace> moved = c->retargetDeviceNSpace(overCmyk, rgb(), 1, 0);
    auto dn = objectCast<IDOMColorSpaceDeviceN>(moved);
    ASSERT_TRUE(dn);
    ASSERT_EQ(dn->getNumComponents(), 2);
    EXPECT_EQ(dn->getColorantName(0), "Gold");
    EXPECT_EQ(dn->getColorantName(1), "Blue");
    EXPECT_TRUE(dn->getAlternateSpace()->equals(rgb(), true));
    // The reference value: full Gold converted straight to RGB with the same intent and
    // compensation as the call above. The new tint transform must give that colour for the tints
    // (1, 0).
    shared_ptr<IDOMColor> solidGold = converted(in(overCmyk, {1, 0}), rgb(), 1, 0);
    float out[3] = {};
    const float full[2] = {1, 0};
    dn->getTintTransform()->evaluate(full, out);
    for (uint8_t k = 0; k < 3; ++k) EXPECT_NEAR(out[k], solidGold->getComponent(k), 2e-2f) << int(k);

    // An Indexed space over the DeviceN is re-targeted like the DeviceN itself.
    c->setPreserveDeviceN(true);
    // Two palette entries of two bytes, one byte per colorant: entry 0 has no ink and entry 1 has
    // both inks in full.
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), overCmyk, {0, 0, 255, 255});
    int32_t intent = 1, bpc = 0;
    Step r;
    c->resolveConversionStep(r, indexed, Step{rgb(), 1, 0}, intent, bpc, true);
    // The resolved space is the DeviceN, not an Indexed one, so the conversion that follows works
    // on palette values and not on indices.
    EXPECT_EQ(r.colorSpace->getColorSpaceType(), eDOMColorSpaceDeviceN);
    EXPECT_TRUE(objectCast<IDOMColorSpaceDeviceN>(r.colorSpace)->getAlternateSpace()->equals(rgb(), true));
    // With DeviceN no longer kept, the same indexed source resolves to the step's plain RGB space.
    c->setPreserveDeviceN(false);
    c->resolveConversionStep(r, indexed, Step{rgb(), 1, 0}, intent, bpc, true);
    EXPECT_EQ(r.colorSpace->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
}

TEST(ColourConverterSteps, ImageFiltersCollectedInnermostFirst) {
    shared_ptr<IDOMImage> plain = trivialImage(rgb());
    // Two inverters and one substitution are spread over two nested filtered images, with a cached
    // image outside. Because f0 and f2 are of the same kind, the order is checked by object
    // identity and not by type.
    shared_ptr<IDOMImageFilter> f0 = IDOMImageInverterFilter::create(f());
    shared_ptr<IDOMImageFilter> f1 = IDOMImageColorSpaceSubstitutionFilter::create(f(), srgb());
    shared_ptr<IDOMImageFilter> f2 = IDOMImageInverterFilter::create(f());
    shared_ptr<IDOMImage> inner = IDOMFilteredImage::createWithFilter(f(), plain, f0);
    shared_ptr<IDOMImage> outer = IDOMFilteredImage::create(f(), inner, {f1, f2});
    shared_ptr<IDOMImage> cached = IDOMCachedImage::create(f(), outer, true, false);
    shared_ptr<IDOMImage> base;
    // Filters come back in the order in which they act on the samples, so the inner image's f0 is
    // ahead of f1 and f2. The cached layer adds no entry of its own but must be looked through.
    std::vector<shared_ptr<IDOMImageFilter>> list = filtersOf(cached, &base);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], f0);
    EXPECT_EQ(list[1], f1);
    EXPECT_EQ(list[2], f2);
    EXPECT_EQ(base, plain);
    // An image without filters gives an empty list and is itself the base.
    EXPECT_TRUE(filtersOf(plain, &base).empty());
    EXPECT_EQ(base, plain);
}

TEST(ColourConverterSteps, IndexedImageKeepsItsTrailingDeindexer) {
    shared_ptr<CColorConverterTransform> c = converter(cmyk());
    // Entry 0 of the palette is red (255, 0, 0) and entry 1 is blue (0, 0, 255).
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {255, 0, 0, 0, 0, 255});
    shared_ptr<IDOMImage> base = trivialImage(indexed);
    CKPLVector<shared_ptr<IDOMImageFilter>, 1> filters;
    // The list already ends with a de-indexer, as when an earlier step needed the expanded
    // samples. The method must place its substitution in front of it: the new palette has to be in
    // place while the samples are still indices.
    filters.push_back(IDOMImageDeindexerFilter::create(f()));
    shared_ptr<IDOMColorSpace> result = c->convertIndexedImageSpace(filters, base, rgb(), cmyk(), 1, 0);
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_TRUE(is<IDOMImageColorSpaceSubstitutionFilter>(filters[0]));
    EXPECT_TRUE(is<IDOMImageDeindexerFilter>(filters[1]));
    // The returned space describes the samples after the whole list has run, so it is the
    // four-component colour space and not the Indexed one.
    EXPECT_NE(result->getColorSpaceType(), eDOMColorSpaceIndexed);
    EXPECT_EQ(result->getNumComponents(), 4);
    // Read through: the palette entry red, converted, de-indexed.
    shared_ptr<IImageFrame> frame =
        IDOMFilteredImage::create(f(), base, {filters[0], filters[1]})->getImageFrame(f());
    EXPECT_EQ(frame->getColorSpace()->getNumComponents(), 4);
    // Not Indexed underneath: error 2; a DeviceN target without preserveDeviceN: 99.
    CKPLVector<shared_ptr<IDOMImageFilter>, 1> none;
    // The space passed for the image is plain RGB here, so there is no palette to convert.
    EXPECT_EQ(caught([&] { c->convertIndexedImageSpace(none, base, rgb(), cmyk(), 1, 0); }).code, 2);
    CCaught e = caught([&] { c->convertIndexedImageSpace(none, base, indexed, deviceN({{"S", {1, 0, 0, 0}}}), 1, 0); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Unexpected DeviceN target color space");
}

TEST(ColourConverterSteps, WhiteImageIsAllOnes) {
    shared_ptr<CColorConverterTransform> c = converter();
    // The widths cover a single pixel, a row that runs one bit into its second byte, and rows that
    // fill their bytes exactly.
    for (uint32_t width : {1u, 9u, 64u}) {
        shared_ptr<IDOMImage> white = c->makeWhiteImage(width, 3, 150, 300);
        shared_ptr<IImageFrame> frame = white->getImageFrame(f());
        ASSERT_EQ(frame->getWidth(), width);
        ASSERT_EQ(frame->getHeight(), 3u);
        EXPECT_EQ(frame->getBPC(), 1);
        EXPECT_EQ(frame->getXResolution(), 150);
        EXPECT_EQ(frame->getYResolution(), 300);
        // The row size comes from the frame, since a one-bit row is at least rounded up to whole
        // bytes.
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        for (int y = 0; y < 3; ++y) {
            frame->readScanLine(row.data(), row.size());
            // The first pixel is the highest bit of a byte: for width 9, x = 8 tests bit 0x80 of
            // row[1]. Padding bits past the width are not checked.
            for (uint32_t x = 0; x < width; ++x) EXPECT_TRUE(row[x / 8] & (0x80 >> (x % 8))) << x << "," << y;
        }
    }
}

// --- Hooks ---------------------------------------------------------------------------

// The page's one path after the walk, and its fill colour.
shared_ptr<IDOMColor> fillAfter(ITransform& t, const shared_ptr<IDOMFixedPage>& p) {
    // The walk alters the given page in place, so the path found afterwards is the converted one.
    // The search goes down through first children, which means that a test has to put its path
    // first inside any wrapper.
    walk(t, p);
    shared_ptr<IDOMNode> n = p->getFirstChild();
    while (n && n->getNodeType() != eDOMPathNode) n = n->getFirstChild();
    auto path = objectCast<IDOMPathNode>(n);
    return path ? colourOf(path->getFill()) : nullptr;
}

TEST(ColourConverterHooks, PageGroupAndIsolatedGroupsPushSteps) {
    const shared_ptr<IDOMColor> red = in(rgb(), {0.8f, 0.2f, 0.1f});
    // The colour expected when a CMYK step lies between the content and the target: out to CMYK
    // with intent 0, then back to RGB with intent 1. It differs from the original red, so a
    // missing step shows.
    const shared_ptr<IDOMColor> viaCmyk = converted(converted(red, cmyk(), 0, 0), rgb(), 1, 0);
    struct Case {
        const char* name;
        bool hadTransparency;
        std::function<shared_ptr<IDOMNode>(shared_ptr<IDOMNode>)> wrap;
        bool throughCmyk;
    };
    auto plainWrap = [](shared_ptr<IDOMNode> n) { return n; };
    // A page group counts when the page has transparency. An isolated group adds a step if its
    // space differs from the top one. A non-isolated group adds none because in PDF it takes its
    // blending space from its parent.
    const std::vector<Case> cases = {
        {"page group with transparency", true, plainWrap, true},
        {"page group, the probe says no", false, plainWrap, false},
        {"isolated CMYK group", false, [](shared_ptr<IDOMNode> n) { return tgroup(cmyk(), true, {n}); }, true},
        {"non-isolated CMYK group", false, [](shared_ptr<IDOMNode> n) { return tgroup(cmyk(), false, {n}); }, false},
        {"isolated group in the top step's space", false,
         [](shared_ptr<IDOMNode> n) { return tgroup(rgb(), true, {n}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMFixedPage> p = page({c.wrap(path(fill(red)))});
        if (c.hadTransparency || std::string(c.name).find("probe") != std::string::npos)
            p->setPageGroup(tgroup(cmyk(), true, {}));
        // With the property set, the converter need not look for transparency itself. The second
        // case leaves it out and depends on the probing transform, which finds nothing on a page
        // with one opaque path.
        if (c.hadTransparency) p->setProperty("HadTransparency", PValue(true));
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        shared_ptr<IDOMColor> got = fillAfter(*t, p);
        if (c.throughCmyk)
            expectColour(got, viaCmyk, 2e-3f);
        else
            EXPECT_EQ(got, red);
    }
}

TEST(ColourConverterHooks, ChainThroughGroupAndPageGroupToTheTarget) {
    // ICC CMYK inside an isolated sRGB group on a page whose group is DeviceCMYK, target DeviceRGB.
    const shared_ptr<IDOMColor> c0 = in(iccCmyk(), {0.1f, 0.7f, 0.3f, 0.05f});
    // The same ICC colour is used inside the group and in the path after it. Their results must
    // differ by the group's step, which shows that the step is removed when the group has been
    // walked.
    shared_ptr<IDOMTransparencyGroup> g = tgroup(srgb(), true, {path(fill(c0))});
    shared_ptr<IDOMPathNode> after = path(fill(c0));
    shared_ptr<IDOMFixedPage> p = page({g, after});
    p->setPageGroup(tgroup(cmyk(), true, {}));
    p->setProperty("HadTransparency", PValue(true));
    shared_ptr<CColorConverterTransform> t = converter(rgb());
    walk(*t, p);
    // The ICC source's own intent governs the first two legs of the chain; the last leg, to
    // DeviceRGB, uses that of the sRGB space.
    const int32_t i0 = iccCmyk()->getRenderingIntent();
    shared_ptr<IDOMColor> want =
        converted(converted(converted(c0, srgb(), i0, 0), cmyk(), i0, 0), rgb(), srgb()->getRenderingIntent(), 0);
    expectColour(colourOf(objectCast<IDOMPathNode>(g->getFirstChild())->getFill()), want, 2e-3f);
    // The groups keep their blending spaces: blend modes work in them.
    EXPECT_EQ(g->getColorSpace()->getColorSpaceType(), eDOMColorSpacesRGB);
    // Converting the content does not relabel the groups. Changing their spaces as well would
    // alter the result of every blend inside them.
    EXPECT_EQ(p->getPageGroup()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    // After the group only the page-group and target steps remain.
    expectColour(colourOf(after->getFill()), converted(converted(c0, cmyk(), i0, 0), rgb(), 1, 0), 2e-3f);
}

TEST(ColourConverterHooks, ColoursAndWhatTheyPaint) {
    struct Case {
        const char* name;
        std::function<void(CColorConverterTransform&)> set;
        shared_ptr<IDOMColor> colour;
        // The outcomes differ in what is compared: kSame needs the very same brush and an
        // unchanged page, kGone needs the fill removed, and kConverted needs the right values.
        enum { kSame, kGone, kConverted, kStillDeviceN } expect;
    };
    // In PDF the colorant None never makes a mark, so a colour made of it alone paints nothing.
    // The converter can then drop the brush, unless DeviceN colours are to be kept.
    const shared_ptr<IDOMColorSpace> none = deviceN({{"None", {0, 0, 0, 0}}});
    const std::vector<Case> cases = {
        {"already the target", nullptr, in(rgb(), {0.1f, 0.2f, 0.3f}), Case::kSame},
        {"None only", nullptr, in(none, {1}), Case::kGone},
        {"None only, DeviceN kept", [](CColorConverterTransform& t) { t.setPreserveDeviceN(true); }, in(none, {1}),
         Case::kStillDeviceN},
        {"device CMYK left", [](CColorConverterTransform& t) { t.setLeaveDeviceColorSpaces(true); },
         in(cmyk(), {0, 1, 0, 0}), Case::kSame},
        {"device CMYK converted", nullptr, in(cmyk(), {0, 1, 0, 0}), Case::kConverted},
        {"ICC left by count", [](CColorConverterTransform& t) { t.setConvertICCBasedComponentCount(4, false); },
         in(iccCmyk(), {0, 1, 0, 0}), Case::kSame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        if (c.set) c.set(*t);
        shared_ptr<IDOMPathNode> p = path(fill(c.colour));
        // Kept for the pointer comparison below: an untouched colour must leave the original brush
        // in place, not an equal new one.
        const shared_ptr<IDOMBrush> before = p->getFill();
        CWalked w = walk(*t, page({p}));
        switch (c.expect) {
            case Case::kSame:
                EXPECT_FALSE(w.changed);
                EXPECT_EQ(p->getFill(), before);
                break;
            case Case::kGone:
                EXPECT_TRUE(w.changed);
                EXPECT_FALSE(p->getFill());
                break;
            case Case::kStillDeviceN:
                ASSERT_TRUE(colourOf(p->getFill()));
                EXPECT_EQ(colourOf(p->getFill())->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceN);
                break;
            case Case::kConverted:
                EXPECT_TRUE(w.changed);
                // Outside any group there is a single step, so the expected value is one direct
                // conversion with the intent of the colour's own space.
                expectColour(colourOf(p->getFill()), converted(c.colour, rgb(), c.colour->getColorSpace()->getRenderingIntent(), 0));
                break;
        }
    }
    // With both device options, sGray ends in DeviceCMYK and sRGB in DeviceRGB.
    shared_ptr<CColorConverterTransform> t = converter(srgb());
    t->setLeaveDeviceColorSpaces(true);
    t->setDeviceTargetByComponentCount(true);
    shared_ptr<IDOMColor> out;
    // The hook is called without a walk and so without a step record. It must then work from the
    // target alone, including the device choice by component count: one component goes to
    // DeviceCMYK, three to DeviceRGB.
    t->transformColor(out, in(sgray(), {0.5f}), CTransformState());
    EXPECT_EQ(out->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    t->transformColor(out, in(srgb(), {0.5f, 0.1f, 0.2f}), CTransformState());
    EXPECT_EQ(out->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
}

TEST(ColourConverterHooks, BlackPreservationForTextAndGraphicsNotGradientStops) {
    const shared_ptr<IDOMColor> black = in(gray(), {0});
    for (bool preserve : {false, true}) {
        SCOPED_TRACE(preserve ? "preserved" : "not preserved");
        shared_ptr<CColorConverterTransform> t = converter(cmyk());
        // The first flag covers text and the second other graphics; both are switched together
        // here, while APageStartsFromARecordOfItsOwn sets them apart.
        t->setPreservePureBlack(preserve, preserve);
        shared_ptr<IDOMGlyphs> text = glyphs(fill(black));
        shared_ptr<IDOMPathNode> graphic = path(fill(black));
        // The gradient starts from the same black, so that its stop can be compared with the solid
        // fills of the same page.
        shared_ptr<IDOMPathNode> shaded = path(linear({black, in(gray(), {1})}));
        walk(*t, page({text, graphic, shaded}));
        const float pureK[4] = {0, 0, 0, 1};
        for (const auto& [name, c] : {std::pair{"text", colourOf(text->getFill())},
                                      std::pair{"graphics", colourOf(graphic->getFill())}}) {
            ASSERT_TRUE(c) << name;
            // Pure means black ink at 1 and the other three at 0. When black is not preserved, the
            // ordinary conversion must spread it over more inks or give another amount, otherwise
            // the two rounds could not be told apart.
            bool isPure = true;
            for (uint8_t k = 0; k < 4; ++k) isPure &= std::fabs(c->getComponent(k) - pureK[k]) < 1e-4f;
            EXPECT_EQ(isPure, preserve) << name;
        }
        auto gradient = objectCast<IDOMGradientBrush>(shaded->getFill());
        ASSERT_TRUE(gradient);
        // Expected in both rounds: stops get the ordinary conversion even with preservation on. A
        // stop forced to pure black would no longer blend smoothly into neighbouring converted
        // stops.
        expectColour(gradient->getStops()[0]->getColor(), converted(black, cmyk(), gray()->getRenderingIntent(), 0));
    }
}

// The page hook starts from a record of its own: what a caller's record
// says (here that the colours are text, as inside a char-path group's
// outline) does not reach the page's paths. Before, the record was copied
// and a black path kept pure black as text does.
TEST(ColourConverterHooks, APageStartsFromARecordOfItsOwn) {
    const shared_ptr<IDOMColor> black = in(gray(), {0});
    shared_ptr<CColorConverterTransform> t = converter(cmyk());
    t->setPreservePureBlack(true, false);  // text only
    shared_ptr<IDOMPathNode> graphic = path(fill(black));
    shared_ptr<IDOMFixedPage> p = page({graphic});
    // A record as an outer call would pass it, with one step already on its stack. CTransformState
    // holds just a pointer to it, so it has to outlive the hook call.
    CColorConverterTransform::CColorConverterExtraInfo caller;
    caller.steps = std::make_shared<CColorConverterTransform::CStepStack>();
    caller.steps->push_back(Step{cmyk(), 1, 0});
    caller.nodeKind = 7;
    CTransformState s;
    s.extra = &caller;
    shared_ptr<IDOMNode> out;
    bool changed = false;
    t->transformFixedPage(out, p, &changed, true, s);
    EXPECT_TRUE(changed);
    // The path's black has the ordinary converted value. Preservation is on for text alone, so
    // pure black here would mean that the caller's record had leaked into the page.
    expectColour(colourOf(graphic->getFill()), converted(black, cmyk(), gray()->getRenderingIntent(), 0));
    // The page pushes its steps on a stack of its own, so the caller's still has its single entry.
    EXPECT_EQ(caller.steps->size(), 1u);
}

TEST(ColourConverterHooks, OverprintModeAndRenderedContent) {
    const shared_ptr<IDOMColor> c0 = in(cmyk(), {0, 1, 0, 0});
    for (bool keep : {true, false}) {
        shared_ptr<IDOMPathNode> p = path(fill(c0));
        p->setOverprintMode(true);
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        t->setKeepOverprintMode(keep);
        // The colour is converted in both rounds, so the page counts as changed either way, and
        // the option decides just the fate of the overprint mode.
        EXPECT_TRUE(walk(*t, page({p})).changed);
        EXPECT_EQ(p->getOverprintMode(), keep) << keep;
    }
    for (bool skip : {false, true}) {
        shared_ptr<IDOMPathNode> p = path(fill(c0));
        shared_ptr<IDOMGroup> g = group({p});
        // The property marks the group as already rendered. With skipping on, the path inside
        // keeps its very colour object; with skipping off, the mark has no effect and the colour
        // is converted.
        g->setProperty("Rendered", PValue(true));
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        t->setSkipRenderedContent(skip);
        walk(*t, page({g}));
        EXPECT_EQ(colourOf(p->getFill()) == c0, skip) << skip;
    }
}

TEST(ColourConverterHooks, ShadingsClonedOnceAndLeftWhenTheyMatch) {
    IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = cmyk();
    d.background = in(cmyk(), {0, 0, 0, 0.5f});
    IDOMExponentialFunction::Data fd;
    // The function gives one output for each CMYK component, running from no ink at 0 to cyan 1
    // and magenta 0.5 at 1. Its output count must match the shading's space.
    fd.domain = {0, 1};
    fd.numOutputs = 4;
    fd.c0 = {0, 0, 0, 0};
    fd.c1 = {1, 0.5f, 0, 0};
    d.function = createInstance<IDOMFunction>(f(), DOMClassID::CDOMExponentialFunction, &fd);
    shared_ptr<IDOMShadingPatternType2Brush> shading = createInstance<IDOMShadingPatternType2Brush>(f(), &d);
    ASSERT_TRUE(shading);
    {
        // Two steps (isolated sRGB group, DeviceRGB target): one copy, the input untouched.
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        shared_ptr<IDOMPathNode> p = path(shading);
        // Two steps act on one brush here. The second has to work on the copy made by the first;
        // the assertions on the original below show that neither wrote to the shared input.
        walk(*t, page({tgroup(srgb(), true, {p})}));
        auto out = objectCast<IDOMShadingPatternBrush>(p->getFill());
        ASSERT_TRUE(out);
        EXPECT_NE(out.get(), static_cast<IDOMShadingPatternBrush*>(shading.get()));
        EXPECT_EQ(out->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
        EXPECT_EQ(out->getBackground()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
        EXPECT_EQ(shading->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
        EXPECT_EQ(shading->getBackground()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    }
    {
        shared_ptr<CColorConverterTransform> t = converter(cmyk());
        shared_ptr<IDOMPathNode> p = path(shading);
        // The shading's space already equals the target, so the page must report no change and
        // keep the same brush object.
        EXPECT_FALSE(walk(*t, page({p})).changed);
        EXPECT_EQ(p->getFill().get(), static_cast<IDOMBrush*>(shading.get()));
    }
    {
        // A DeviceN shading kept as DeviceN: the new space, the same function, the background's values.
        shared_ptr<IDOMColorSpaceDeviceN> dnCmyk = deviceN({{"Gold", {0, 0.2f, 1, 0}}});
        IDOMShadingPatternType2Brush::Data dd;
        dd.colorSpace = dnCmyk;
        dd.background = in(dnCmyk, {0.25f});
        IDOMExponentialFunction::Data fn;
        // A single output is enough, because the shading's space has the single colorant Gold and
        // the function yields its tint.
        fn.domain = {0, 1};
        fn.numOutputs = 1;
        fn.c0 = {0};
        fn.c1 = {1};
        dd.function = createInstance<IDOMFunction>(f(), DOMClassID::CDOMExponentialFunction, &fn);
        shared_ptr<IDOMShadingPatternType2Brush> dnShading = createInstance<IDOMShadingPatternType2Brush>(f(), &dd);
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        t->setPreserveDeviceN(true);
        shared_ptr<IDOMBrush> out;
        t->transformBrush(out, dnShading, eBrushUsageFill, CTransformState());
        auto s = objectCast<IDOMShadingPatternBrush>(out);
        ASSERT_TRUE(s);
        auto space = objectCast<IDOMColorSpaceDeviceN>(s->getColorSpace());
        ASSERT_TRUE(space);
        EXPECT_TRUE(space->getAlternateSpace()->equals(rgb(), true));
        // The function yields tints, and those mean the same in the re-targeted DeviceN space.
        // Just the space below them changes, so the function can be shared and the background tint
        // stays 0.25.
        EXPECT_EQ(s->getFunction(), dd.function);
        EXPECT_FLOAT_EQ(s->getBackground()->getComponent(0), 0.25f);
        // Without preserveDeviceN the shading leaves DeviceN.
        t->setPreserveDeviceN(false);
        // The same converter and brush again, with one option changed: the result must follow the
        // option as it is now, not an earlier result.
        t->transformBrush(out, dnShading, eBrushUsageFill, CTransformState());
        EXPECT_EQ(objectCast<IDOMShadingPatternBrush>(out)->getColorSpace()->getColorSpaceType(),
                  eDOMColorSpaceDeviceRGB);
    }
}

TEST(ColourConverterHooks, ImagesGetTheFiltersTheirStepsNeed) {
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> imageSpace, target;
        bool pageGroupSrgb;
        std::function<void(CColorConverterTransform&)> set;
        // Expected filter kinds after the walk: 'S' substitution, 'C' converter; "=" the same image.
        std::string filters;
        bool cached;
    };
    auto equivalent = [](CColorConverterTransform& t) { t.setConvertEquivalentSpaces(true); };
    auto leave = [](CColorConverterTransform& t) { t.setLeaveEquivalentImages(true); };
    // A substitution relabels the samples with an equivalent space and is cheap, so it is not
    // cached; a converter computes new samples, so its result is. DeviceRGB and sRGB count as
    // equivalent unless the option says otherwise. In the second case two steps, sRGB and then
    // DeviceRGB, must still end in a single substitution and not a chain of two.
    const std::vector<Case> cases = {
        {"already the target", rgb(), rgb(), false, nullptr, "=", false},
        {"two equivalent steps", rgb(), rgb(), true, nullptr, "S", false},
        {"two equivalent steps, equivalent images left", rgb(), rgb(), true, leave, "=", false},
        {"equivalent target", srgb(), rgb(), false, nullptr, "S", false},
        {"equivalent target converted", srgb(), rgb(), false, equivalent, "C", true},
        {"a real conversion", rgb(), cmyk(), false, nullptr, "C", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CColorConverterTransform> t = converter(c.target);
        if (c.set) c.set(*t);
        shared_ptr<IDOMImage> img = trivialImage(c.imageSpace);
        shared_ptr<IDOMImageBrush> b =
            IDOMImageBrush::create(f(), img, {-1, -1, -1, -1}, {0, 0, 10, 10}, {}, 1.0f, 0, {}, nullptr, nullptr);
        shared_ptr<IDOMPathNode> p = path(b);
        shared_ptr<IDOMFixedPage> pg = page({p});
        // The property makes the page group count without probing, which puts the sRGB step in
        // front of the target.
        if (c.pageGroupSrgb) {
            pg->setPageGroup(tgroup(srgb(), true, {}));
            pg->setProperty("HadTransparency", PValue(true));
        }
        walk(*t, pg);
        auto nb = objectCast<IDOMImageBrush>(p->getFill());
        ASSERT_TRUE(nb);
        // When no filter is needed, the brush must still refer to the very same image, with no
        // wrapper around it.
        if (c.filters == "=") {
            EXPECT_EQ(nb->getImage(), img);
            continue;
        }
        EXPECT_EQ(bool(objectCast<IDOMCachedImage>(nb->getImage())), c.cached);
        shared_ptr<IDOMImage> base;
        std::string kinds;
        for (const auto& filter : filtersOf(nb->getImage(), &base))
            kinds += is<IDOMImageColorSpaceSubstitutionFilter>(filter) ? 'S'
                     : is<IDOMImageColorConverterFilter>(filter)       ? 'C'
                                                                       : '?';
        // A filter of an unexpected kind shows up as '?', so an extra or wrong filter fails this
        // comparison as well as a missing one.
        EXPECT_EQ(kinds, c.filters);
        EXPECT_EQ(base, img);
        EXPECT_TRUE(nb->getImage()->getImageFrame(f())->getColorSpace()->equals(c.target, true));
    }
}

TEST(ColourConverterHooks, BrushesConvertOnlyWhatTheyOwn) {
    const shared_ptr<IDOMColor> magenta = in(cmyk(), {0, 1, 0, 0});
    // A luminosity soft mask is left alone when asked; an alpha one never is.
    for (int32_t type : {0, 1}) {
        for (bool convertLuminosity : {true, false}) {
            SCOPED_TRACE(std::to_string(type) + (convertLuminosity ? " converting" : " leaving"));
            // Type 1 is the luminosity mask, whose value comes from colours, so it gets a blending
            // space and a backdrop. Type 0 is the alpha mask and has neither.
            shared_ptr<IDOMTransparencyGroup> g = tgroup(type == 1 ? cmyk() : nullptr, true, {path(fill(magenta))});
            shared_ptr<IDOMBrush> mask =
                IDOMSoftMaskBrush::create(f(), g, type, {}, type == 1 ? in(cmyk(), {0, 0, 0, 0}) : nullptr, nullptr);
            shared_ptr<CColorConverterTransform> t = converter(rgb());
            t->setConvertLuminositySoftMasks(convertLuminosity);
            shared_ptr<IDOMBrush> out;
            t->transformBrush(out, mask, eBrushUsageOpacityMask, CTransformState());
            // The same object comes back in one of the four cases: a luminosity mask that is to be
            // left. In the others the magenta inside the group is converted and a new brush
            // results.
            EXPECT_EQ(out == mask, type == 1 && !convertLuminosity);
        }
    }
    // An uncoloured tiling brush: only its colour, its cell never visited.
    shared_ptr<IDOMPathNode> cellPath = path(fill(magenta));
    // Paint type 2 is PDF's uncoloured pattern: the cell gives the shape and the brush gives the
    // colour. Colours set inside the cell are not painted, so converting them would be wasted
    // work.
    shared_ptr<IDOMTilingPatternBrush> uncoloured = tiling(group({cellPath}), 2, magenta);
    shared_ptr<CColorConverterTransform> t = converter(rgb());
    shared_ptr<IDOMBrush> out;
    t->transformBrush(out, uncoloured, eBrushUsageFill, CTransformState());
    auto tb = objectCast<IDOMTilingPatternBrush>(out);
    ASSERT_TRUE(tb);
    EXPECT_NE(tb, uncoloured);
    EXPECT_EQ(tb->getPatternColor()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    // The cell's path still has its original colour object, which shows that the walk did not go
    // into it.
    EXPECT_EQ(colourOf(cellPath->getFill()), magenta);
    // The pattern colour is already in the target space, and the CMYK path in the cell must not
    // cause a copy.
    shared_ptr<IDOMTilingPatternBrush> already = tiling(group({path(fill(magenta))}), 2, in(rgb(), {1, 0, 0}));
    t->transformBrush(out, already, eBrushUsageFill, CTransformState());
    EXPECT_EQ(out, already);
    // A masked brush: its sub-brush only, the mask image never.
    shared_ptr<IDOMImage> maskImage = trivialImage(cmyk());
    // The brush is copied when its sub-brush changes, and returned as it is otherwise. The mask
    // image is CMYK on purpose: it is coverage and not colour, so a converter that looked at it
    // would replace it.
    for (bool subChanges : {false, true}) {
        shared_ptr<IDOMBrush> sub = fill(subChanges ? magenta : in(rgb(), {0, 1, 0}));
        shared_ptr<IDOMMaskedBrush> masked = IDOMMaskedBrush::create(f(), maskImage, sub, {-1, -1, -1, -1},
                                                                     {0, 0, 10, 10}, {}, 1.0f, {}, nullptr, nullptr);
        t->transformBrush(out, masked, eBrushUsageFill, CTransformState());
        auto mb = objectCast<IDOMMaskedBrush>(out);
        ASSERT_TRUE(mb);
        EXPECT_EQ(mb == masked, !subChanges);
        EXPECT_EQ(mb->getImage(), maskImage);
        EXPECT_EQ(mb->getSubBrush() == sub, !subChanges);
    }
}

TEST(ColourConverterHooks, TransparencyGroupWithoutRecordAndAbort) {
    shared_ptr<CColorConverterTransform> t = converter();
    shared_ptr<IDOMNode> out;
    bool changed = false;
    // A group can be handled only with the record that holds the step stack. Called directly with
    // a plain state, the hook has none and reports an internal error.
    CCaught e = caught([&] {
        t->transformTransparencyGroup(out, tgroup(cmyk(), true, {}), &changed, true, CTransformState());
    });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Missing transform extra info");
    // An error inside a group leaves the stack as it was.
    CColorConverterTransform::CColorConverterExtraInfo info;
    info.steps = std::make_shared<CColorConverterTransform::CStepStack>();
    info.steps->push_back(Step{rgb(), 1, 0});
    CTransformState s;
    s.extra = &info;
    // An isolated CMYK group over an RGB step adds a step of its own, so the stack is one entry
    // deeper while its content is walked.
    shared_ptr<IDOMTransparencyGroup> bad = tgroup(cmyk(), true, {path(fill(in(cmyk(), {0, 1, 0, 0})))});
    shared_ptr<CTestAbort> abort = makeObject<CTestAbort>(3);
    shared_ptr<IColorConverterTransform> aborting = IColorConverterTransform::create(root(), monitor(nullptr, abort));
    auto a = objectCast<CColorConverterTransform>(aborting);
    EXPECT_EQ(caught([&] { a->transformTransparencyGroup(out, bad, &changed, true, s); }).code, 15);
    // The abort unwinds out of the group's content. A size of 1 shows that the group's step was
    // removed on the error path too; otherwise later colours would pass through a group that had
    // already ended.
    EXPECT_EQ(info.steps->size(), 1u);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// --- Spot colours --------------------------------------------------------------------

shared_ptr<CColorConverterTransform> merging(const CKPLVector<KPLSysString>& dropped = {}, bool knockOut = false) {
    // Spot merging needs a CMYK target: ColoursMergedDroppedAndKnockedOut shows that DeviceRGB
    // fails with error 110. The arguments name the colorants to drop and whether dropped ones
    // knock out what is below.
    shared_ptr<CColorConverterTransform> t = converter(cmyk());
    t->setSpotColorOptions(true, false, {}, {}, dropped, knockOut);
    return t;
}

// With the end values left at their defaults, the function rises from 0 at input 0 to 1 at input
// 1. The spot tests rely on this: the first sample has no ink and the last has full tint.
shared_ptr<IDOMFunction> ramp(uint32_t outputs) {
    IDOMExponentialFunction::Data fd;
    fd.domain = {0, 1};
    fd.numOutputs = outputs;
    return createInstance<IDOMFunction>(f(), DOMClassID::CDOMExponentialFunction, &fd);
}

TEST(ColourConverterSpots, ColoursMergedDroppedAndKnockedOut) {
    const shared_ptr<IDOMColorSpaceDeviceN> gold = deviceN({{"Gold", {0.5f, 0.25f, 1, 0}}});
    // Merged into the process colorants.
    {
        shared_ptr<IDOMColor> out;
        merging()->transformColor(out, in(gold, {1}), CTransformState());
        ASSERT_TRUE(out);
        ASSERT_EQ(out->getColorSpace()->getNumComponents(), 4);
        // At full tint the merged colour is the colorant's own CMYK value. The tolerance allows
        // for rounding on the way through the conversion.
        const float want[4] = {0.5f, 0.25f, 1, 0};
        for (uint8_t k = 0; k < 4; ++k) EXPECT_NEAR(out->getComponent(k), want[k], 2e-2f) << int(k);
    }
    // An RGB target refuses spot merging.
    {
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        t->setSpotColorOptions(true, false, {}, {}, {}, false);
        shared_ptr<IDOMColor> out;
        // The options themselves are accepted on an RGB target; the error comes when the first
        // spot colour is converted.
        EXPECT_EQ(caught([&] { t->transformColor(out, in(gold, {1}), CTransformState()); }).code, 110);
    }
    // Every colorant dropped: white for a knocked-out, non-overprinting fill; nothing otherwise.
    struct Case {
        const char* name;
        bool knockOut, overprint;
        bool white;
    };
    for (const Case& c : {Case{"knocked out", true, false, true}, Case{"overprinting", true, true, false},
                          Case{"not knocked out", false, false, false}}) {
        SCOPED_TRACE(c.name);
        // The alpha of 0.5 is there to show that a colour replaced by white keeps its opacity.
        shared_ptr<IDOMPathNode> p = path(fill(in(gold, {1}, 0.5f)));
        // An overprinting fill leaves the other inks alone, so with its own ink dropped there is
        // nothing to paint, not even white.
        p->setFillOverprint(c.overprint);
        walk(*merging({KPLSysString("Gold")}, c.knockOut), page({p}));
        shared_ptr<IDOMColor> got = colourOf(p->getFill());
        if (!c.white) {
            EXPECT_FALSE(p->getFill());
            continue;
        }
        ASSERT_TRUE(got);
        // The white is a DeviceGray 1, not a value in the CMYK target.
        EXPECT_EQ(got->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
        EXPECT_EQ(got->getComponent(0), 1.0f);
        EXPECT_EQ(got->getAlpha(), 0.5f);
    }
}

TEST(ColourConverterSpots, ShadingFunctionsResampledOnTheGrid) {
    const shared_ptr<IDOMColorSpaceDeviceN> gold = deviceN({{"Gold", {0.5f, 0, 0, 0}}});
    IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = gold;
    d.function = ramp(1);
    d.background = in(gold, {1});
    shared_ptr<IDOMShadingPatternType2Brush> axial = createInstance<IDOMShadingPatternType2Brush>(f(), &d);
    shared_ptr<IDOMBrush> out;
    merging()->transformBrush(out, axial, eBrushUsageFill, CTransformState());
    auto s = objectCast<IDOMShadingPatternBrush>(out);
    ASSERT_TRUE(s);
    auto sampled = objectCast<IDOMSampledFunction>(s->getFunction());
    ASSERT_TRUE(sampled);
    // The old function gave one tint; the new one gives four process values, so the tint transform
    // is folded into the samples and the shading no longer needs the spot space.
    ASSERT_EQ(sampled->getNumOutputs(), 4u);
    EXPECT_EQ(sampled->getSize(0), 256u);
    const CKPLVector<uint8_t>& samples = sampled->getSamples();
    // One byte for each of the 4 outputs at 256 evenly spaced inputs, stored point by point. Point
    // 255, which is input 1, therefore starts at byte 255 * 4 = 1020.
    ASSERT_EQ(samples.size(), 256u * 4);
    EXPECT_EQ(samples[0], 0);
    // Cyan 0.5 at full tint: 0.5 x 255 + 0.5 truncated.
    EXPECT_EQ(samples[255 * 4 + 0], 128);
    EXPECT_EQ(samples[255 * 4 + 1], 0);
    EXPECT_NEAR(s->getBackground()->getComponent(0), 0.5f, 2e-2f);
    EXPECT_EQ(axial->getColorSpace(), shared_ptr<IDOMColorSpace>(gold)) << "the source unchanged";

    // Two inputs: 65,536 points, the first input fastest.
    IDOMShadingPatternType1Brush::Data d1;
    d1.colorSpace = gold;
    IDOMSampledFunction::Data fd;
    fd.numInputs = 2;
    fd.numOutputs = 1;
    fd.domain = {0, 1, 0, 1};
    fd.range = {0, 1};
    // Two samples along each input. The values listed below depend on the first input alone, so
    // the two corners checked at the end must differ.
    fd.size = {2, 2};
    fd.bitsPerSample = 8;
    fd.samples = {0, 255, 0, 255};  // the first input's value
    d1.function = createInstance<IDOMFunction>(f(), DOMClassID::CDOMSampledFunction, &fd);
    ASSERT_TRUE(d1.function);
    shared_ptr<IDOMShadingPatternType1Brush> fnShading = createInstance<IDOMShadingPatternType1Brush>(f(), &d1);
    merging()->transformBrush(out, fnShading, eBrushUsageFill, CTransformState());
    auto two = objectCast<IDOMSampledFunction>(objectCast<IDOMShadingPatternBrush>(out)->getFunction());
    ASSERT_TRUE(two);
    // 256 * 256 points with four outputs make 262,144 bytes.
    ASSERT_EQ(two->getSamples().size(), 65536u * 4);
    // Point (x, y) starts at (y * 256 + x) * 4. That is 1020 for x = 255 and y = 0, where the tint
    // is 1 and cyan is 128, and 261,120 for x = 0 and y = 255, where the tint is 0. Swapping the
    // inputs would exchange the two values.
    EXPECT_EQ(two->getSamples()[255 * 4], 128) << "x = 255, y = 0";
    EXPECT_EQ(two->getSamples()[(255 * 256) * 4], 0) << "x = 0, y = 255";
}

TEST(ColourConverterSpots, MeshVertexColoursConverted) {
    const shared_ptr<IDOMColorSpaceDeviceN> gold = deviceN({{"Gold", {0.5f, 0, 0, 0}}});
    IDOMShadingPatternType4567Brush::Data d;
    d.shadingType = 4;
    d.colorSpace = gold;
    d.bitsPerCoordinate = 16;
    d.bitsPerComponent = 8;
    d.bitsPerFlag = 8;
    // The ranges for x, for y, and for the single tint component. The converted mesh needs four
    // component ranges instead of one.
    d.decode = {0, 100, 0, 100, 0, 1};
    d.dataSource = IPDFString::create(std::string(), false, false);
    shared_ptr<IDOMShadingPatternType4567Brush> mesh = createInstance<IDOMShadingPatternType4567Brush>(f(), &d);
    ASSERT_TRUE(mesh);
    IDOMShadingPatternType4567Brush::CMeshEntries entries;
    // Three vertices at (0, 0), (10, 10) and (20, 0), with tints 0, 0 and 1.
    for (int i = 0; i < 3; ++i) {
        IDOMShadingPatternType4567Brush::CMeshEntry e;
        e.points.push_back(PointTmpl<double>(i * 10.0, i == 1 ? 10.0 : 0.0));
        e.colors.push_back(CKPLVector<float>{i == 2 ? 1.0f : 0.0f});
        entries.push_back(e);
    }
    // The entries are set directly, so the test does not depend on decoding a packed vertex
    // stream.
    ASSERT_EQ(caught([&] { mesh->setMeshEntries(entries); }).code, 0);
    shared_ptr<IDOMBrush> out;
    CCaught e = caught([&] { merging()->transformBrush(out, mesh, eBrushUsageFill, CTransformState()); });
    ASSERT_EQ(e.code, 0) << e.text << " " << e.place;
    auto m = objectCast<IDOMShadingPatternType4567Brush>(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getColorSpace()->getNumComponents(), 4);
    IDOMShadingPatternType4567Brush::CMeshEntries got = m->getMeshEntries();
    ASSERT_EQ(got.size(), 3u);
    // A mesh without a function carries its colours in the vertices, so each is converted there
    // and grows from one component to four: tint 1 becomes cyan 0.5 and tint 0 stays without ink.
    ASSERT_EQ(got[2].colors[0].size(), 4u);
    EXPECT_NEAR(got[2].colors[0][0], 0.5f, 2e-2f);
    EXPECT_NEAR(got[0].colors[0][0], 0.0f, 2e-2f);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST(ColourConverterHooks, IccVersionLimitWalkArgumentAndProbe) {
    const shared_ptr<IDOMColorSpace> icc = iccCmyk();
    uint8_t major = 0, minor = 0;
    // The version is read from the test profile itself, so the cases below hold for whichever
    // profile iccCmyk() supplies.
    IColorManager::create(f())->getProfileVersion(icc, major, minor);
    // The case "newer than the limit" subtracts 1 from the major version, which would wrap around
    // if it were 0.
    ASSERT_GT(major, 0);
    struct Case {
        const char* name;
        uint8_t major, minor;
        bool converted;
    };
    // The limit is inclusive: a profile of exactly that version is left. A limit of 0.0 switches
    // the check off.
    for (const Case& c : {Case{"at the limit", major, minor, false}, Case{"newer than the limit", uint8_t(major - 1), 0, true},
                          Case{"no limit", 0, 0, false}}) {
        SCOPED_TRACE(c.name);
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        // Four-component ICC spaces are exempt from conversion here, so a changed colour can come
        // just from the version limit, which overrules the exemption.
        t->setConvertICCBasedComponentCount(4, false);
        t->setMaxICCProfileVersion(c.major, c.minor);
        shared_ptr<IDOMColor> colour = in(icc, {0, 1, 0, 0}), out;
        t->transformColor(out, colour, CTransformState());
        EXPECT_EQ(out != colour, c.converted);
    }
    // The walk argument false still converts the page.
    shared_ptr<CColorConverterTransform> t = converter(rgb());
    shared_ptr<IDOMPathNode> p = path(fill(in(cmyk(), {0, 1, 0, 0})));
    EXPECT_TRUE(walk(*t, page({p}), false).changed);
    EXPECT_EQ(colourOf(p->getFill())->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    // A page group without "HadTransparency" asks the probe; without one, error 99.
    shared_ptr<IDOMFixedPage> pg = page({path(fill(in(rgb(), {1, 0, 0})))});
    pg->setPageGroup(tgroup(cmyk(), true, {}));
    // Without its probing transform the converter cannot find out whether the page group matters,
    // and it must not guess, since the answer changes the colours.
    t->replaceProbingTransform(nullptr);
    CCaught e = caught([&] { walk(*t, pg); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal error - Probing transform missing in colour converter");
    pg->setProperty("HadTransparency", PValue(true));
    // The property answers the question in advance, so the same page and the same converter now
    // work without a probe.
    EXPECT_EQ(caught([&] { walk(*t, pg); }).code, 0);
}

TEST(ColourConverterHooks, IndexedShadingsByConvertType) {
    // A mesh over an Indexed RGB space, converted to RGB: skipped unless Indexed spaces are converted.
    const shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {255, 0, 0, 0, 0, 255});
    IDOMShadingPatternType4567Brush::Data d;
    d.shadingType = 4;
    d.colorSpace = indexed;
    d.bitsPerCoordinate = 16;
    // The coordinates decode to 0 to 100 and the single component to 0 to 1; that component
    // selects in the two-entry palette of red and blue.
    d.bitsPerComponent = 8;
    d.bitsPerFlag = 8;
    d.decode = {0, 100, 0, 100, 0, 1};
    d.dataSource = IPDFString::create(std::string(), false, false);
    shared_ptr<IDOMShadingPatternType4567Brush> mesh = createInstance<IDOMShadingPatternType4567Brush>(f(), &d);
    ASSERT_TRUE(mesh);
    for (bool convertIndexed : {false, true}) {
        SCOPED_TRACE(convertIndexed);
        shared_ptr<CColorConverterTransform> t = converter(rgb());
        t->setConvertColorSpaceType(eDOMColorSpaceIndexed, convertIndexed);
        shared_ptr<IDOMBrush> out;
        t->transformBrush(out, mesh, eBrushUsageFill, CTransformState());
        // The flag for Indexed spaces decides on its own here, although the palette's base is
        // already the target RGB: off gives back the same mesh, on gives a mesh whose vertices
        // hold RGB.
        EXPECT_EQ(out == mesh, !convertIndexed);
        EXPECT_EQ(objectCast<IDOMShadingPatternBrush>(out)->getColorSpace()->getColorSpaceType(),
                  convertIndexed ? eDOMColorSpaceDeviceRGB : eDOMColorSpaceIndexed);
    }
    // An axial shading cannot be de-indexed: the brush's own error.
    IDOMShadingPatternType2Brush::Data a;
    a.colorSpace = indexed;
    // Here the colour comes from a function and not from vertices. PDF does not allow an Indexed
    // space in a shading with a function, since values between two indices have no meaning.
    a.function = ramp(1);
    shared_ptr<IDOMShadingPatternType2Brush> axial = createInstance<IDOMShadingPatternType2Brush>(f(), &a);
    ASSERT_TRUE(axial);
    shared_ptr<CColorConverterTransform> t = converter(rgb());
    shared_ptr<IDOMBrush> out;
    EXPECT_EQ(caught([&] { t->transformBrush(out, axial, eBrushUsageFill, CTransformState()); }).code, 503);
    // The error is raised while a converted copy is being made, so the caller's brush must still
    // have its first space.
    EXPECT_EQ(axial->getColorSpace(), indexed) << "a failed hook leaves the brush as it was";
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST(ColourConverterSpots, UnlistedColorantTest) {
    using List = CColorConverterTransform::CColorantList;
    // Builds a colorant list from names; the zero values are there to give each entry the four
    // components of the CMYK alternate.
    auto listOf = [](std::initializer_list<const char*> names) {
        List list;
        for (const char* n : names) {
            Info info;
            info.name = n;
            info.values = {0, 0, 0, 0};
            list.push_back(info);
        }
        return list;
    };
    // "Spot" changes nothing in the alternate space: the space has an ignored colorant.
    const shared_ptr<IDOMColorSpaceDeviceN> hidden =
        deviceN({{"Spot", {0, 0, 0, 0}}, {"None", {0, 0, 0, 0}}, {"Red", {0, 1, 1, 0}}});
    ASSERT_TRUE(hasIgnoredDeviceNColorant(hidden));
    // Spot is neither a process colorant nor in the list, so it is reported. Adding it to the
    // list, below, clears the result, which also shows that None is not counted as a missing spot.
    EXPECT_TRUE(CColorConverterTransform::hasUnlistedSpotColorant(hidden, listOf({"Red"})));
    EXPECT_FALSE(CColorConverterTransform::hasUnlistedSpotColorant(hidden, listOf({"Red", "Spot"})));
    const shared_ptr<IDOMColorSpaceDeviceN> process =
        deviceN({{"Cyan", {1, 0, 0, 0}}, {"None", {0, 0, 0, 0}}, {"Black", {0, 0, 0, 0}}});
    // Cyan and Black are process names and None paints nothing, so even an empty list leaves no
    // spot unlisted. Black's zero values make it an ignored colorant, yet do not make it a spot.
    EXPECT_FALSE(CColorConverterTransform::hasUnlistedSpotColorant(process, {}));
    // No ignored colorant: false whatever the list holds.
    const shared_ptr<IDOMColorSpaceDeviceN> plain = deviceN({{"Gold", {0, 0.2f, 1, 0}}});
    EXPECT_FALSE(CColorConverterTransform::hasUnlistedSpotColorant(plain, {}));
}

TEST(ColourConverterSpots, ImagesMergedCachedOrKnockedOutWhite) {
    const shared_ptr<IDOMColorSpaceDeviceN> gold = deviceN({{"Gold", {0.5f, 0, 0, 0}}});
    // The switch is needed just while the converter is being made and is cleared at once, so that
    // the merging() converters created later in this test are not affected.
    setenv("ORVO_DONT_CACHE_CONVERTED_IMAGES", "1", 1);
    shared_ptr<CColorConverterTransform> t = merging();
    unsetenv("ORVO_DONT_CACHE_CONVERTED_IMAGES");
    ASSERT_FALSE(t->cachesConvertedImages());
    shared_ptr<IDOMImage> img = trivialImage(gold, 5, 3), out;
    t->transformImage(out, img, CTransformState());
    // Merged images are cached whatever the switch says.
    ASSERT_TRUE(objectCast<IDOMCachedImage>(out));
    std::vector<shared_ptr<IDOMImageFilter>> filters = filtersOf(out, nullptr);
    ASSERT_EQ(filters.size(), 1u);
    // One filter does both the merge and the change of space; no separate colour converter follows
    // it.
    EXPECT_TRUE(is<IDOMImageSpotMergerFilter>(filters[0]));
    shared_ptr<IImageFrame> merged = out->getImageFrame(f());
    ASSERT_EQ(merged->getColorSpace()->getNumComponents(), 4);
    // The samples 0x40 of Gold: a quarter of its cyan 0.5.
    std::vector<uint8_t> mergedRow(merged->getRawBytesPerRow());
    merged->readScanLine(mergedRow.data(), mergedRow.size());
    // The sample 0x40 is 64 of 255, about a quarter tint, and Gold is cyan 0.5, so the expected
    // cyan byte is 64 * 0.5 = 32, give or take 2. Magenta stays at 0.
    EXPECT_NEAR(mergedRow[0], 0x40 * 0.5, 2);
    EXPECT_EQ(mergedRow[1], 0);

    // Every colorant dropped, a non-overprinting fill: white of the same size and resolution.
    shared_ptr<IImageFrameWriter> writer;
    // The call returns the image and also fills in the writer for its samples: 7 by 2 pixels, 8
    // bits, 150 by 300 dpi. The unequal sizes and resolutions make a swap of the two axes visible.
    shared_ptr<IDOMImage> source = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, gold, 7, 2, 8, 150,
                                                        300, 0, nullptr, nullptr);
    const uint8_t row[7] = {255, 255, 255, 255, 255, 255, 255};
    writer->writeScanLine(row);
    writer->writeScanLine(row);
    // Both rows have to be written and flushed before the image is read for the first time by the
    // walk below.
    writer->flush();
    for (bool knockOut : {true, false}) {
        SCOPED_TRACE(knockOut);
        shared_ptr<IDOMPathNode> p = path(IDOMImageBrush::create(f(), source, {-1, -1, -1, -1}, {0, 0, 10, 10}, {},
                                                                 1.0f, 0, {}, nullptr, nullptr));
        walk(*merging({KPLSysString("Gold")}, knockOut), page({p}));
        if (!knockOut) {
            // Without knocking out, an image whose inks are all dropped paints nothing, so the
            // fill is removed altogether, just as for a plain colour.
            EXPECT_FALSE(p->getFill());
            continue;
        }
        auto b = objectCast<IDOMImageBrush>(p->getFill());
        ASSERT_TRUE(b);
        shared_ptr<IImageFrame> frame = b->getImage()->getImageFrame(f());
        // The white image must match the source in pixels and in resolution, because the brush
        // places the image by both; a different size would knock out the wrong area of the page.
        EXPECT_EQ(frame->getWidth(), 7u);
        EXPECT_EQ(frame->getHeight(), 2u);
        EXPECT_EQ(frame->getXResolution(), 150);
        EXPECT_EQ(frame->getYResolution(), 300);
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
