// The colour member and the colourant scanner of the PDF-standard transform
// set, over generated colour spaces and DOM pages.
#include <functional>
#include <string>
#include <vector>

#include <lcms2.h>

#include "customtransform.h"
#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domfunction.h"
#include "dompath.h"
#include "dompdfimage.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplstream.h"
#include "kplstring.h"
#include "pdfoutput.h"
#include "pdfstandardscommon.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using Space = KPL::shared_ptr<KPL::IDOMColorSpace>;

std::pair<int, std::string> failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return {e.getErrorCode(), std::string(std::string_view(KPL::toUTF8SysString(e.getParameter(0))))};
    }
    return {0, ""};
}

class PDFStandardColourTest : public RootTest {
protected:
    Space gray() { return KPL::IDOMColorSpaceDeviceGray::create(f()); }
    Space rgb() { return KPL::IDOMColorSpaceDeviceRGB::create(f()); }
    Space cmyk() { return KPL::IDOMColorSpaceDeviceCMYK::create(f()); }
    KPL::shared_ptr<KPL::IColorManager> manager() { return KPL::IColorManager::create(f()); }
    Space icc(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) {
        return KPL::IDOMColorSpaceICCBased::create(f(), profile, nullptr);
    }
    KPL::shared_ptr<KPL::IDOMICCProfile> profileOf(std::vector<uint8_t> bytes, const char* name) {
        m_keep.push_back(std::move(bytes));
        const auto& b = m_keep.back();
        return KPL::IDOMICCProfile::create(
            f(), KPL::IInputStream::createFromMemory(f(), b.data(), int32_t(b.size()), false, false), 0, name);
    }
    // The built-in CMYK profile with its header claiming the version.
    KPL::shared_ptr<KPL::IDOMICCProfile> cmykProfileOfVersion(uint8_t major, uint8_t minor) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        KPL::getBuiltInCMYKProfile(data, length);
        std::vector<uint8_t> bytes(data, data + length);
        bytes[8] = major;
        bytes[9] = uint8_t(minor << 4);
        return profileOf(std::move(bytes), "versioned");
    }
    // A two-colorant output profile made by Little CMS.
    KPL::shared_ptr<KPL::IDOMICCProfile> twoColourProfile() {
        cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
        cmsSetProfileVersion(p, 2.1);
        cmsSetDeviceClass(p, cmsSigOutputClass);
        cmsSetColorSpace(p, cmsSig2colorData);
        cmsSetPCS(p, cmsSigLabData);
        cmsPipeline* lut = cmsPipelineAlloc(nullptr, 2, 3);
        cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocCLut16bit(nullptr, 2, 2, 3, nullptr));
        cmsWriteTag(p, cmsSigAToB0Tag, lut);
        cmsPipelineFree(lut);
        cmsUInt32Number n = 0;
        cmsSaveProfileToMem(p, nullptr, &n);
        std::vector<uint8_t> bytes(n);
        cmsSaveProfileToMem(p, bytes.data(), &n);
        cmsCloseProfile(p);
        return profileOf(std::move(bytes), "2CLR");
    }
    KPL::shared_ptr<KPL::IDOMDeviceNColorant> colourant(const std::string& name, const Space& space = nullptr,
                                                        const KPL::shared_ptr<KPL::IDOMFunction>& tint = nullptr,
                                                        bool solidity = false) {
        KPL::IDOMDeviceNColorant::Data d;
        d.name = KPL::KPLSysString(name.data(), name.size());
        d.alternateSpace = space;
        d.tintTransform = tint;
        d.hasSolidity = solidity;
        d.solidity = solidity ? 0.5f : 0.0f;
        return KPL::createInstance<KPL::IDOMDeviceNColorant>(f(), KPL::DOMClassID::CDOMDeviceNColorant, &d);
    }
    // Colourants by their full-strength values in the alternate space.
    KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> deviceN(
        const std::vector<std::pair<std::string, std::vector<float>>>& inks, const Space& alternate) {
        KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
        for (const auto& [name, values] : inks) {
            KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
            info.name = KPL::KPLSysString(name.data(), name.size());
            for (float v : values) info.values.push_back(v);
            infos.push_back(info);
        }
        auto described = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(f(), infos, alternate, nullptr);
        // Bare colourants, as most files give them: the tint transform describes them.
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> bare;
        for (const auto& [name, values] : inks) bare.push_back(colourant(name));
        return KPL::IDOMColorSpaceDeviceN::create(f(), bare, alternate, described->getTintTransform(), nullptr, {}, {},
                                                  false);
    }
    KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> nchannel(const std::vector<std::string>& names, const Space& process,
                                                         const Space& alternate) {
        std::vector<std::pair<std::string, std::vector<float>>> inks;
        for (const auto& n : names) inks.push_back({n, std::vector<float>(alternate->getNumComponents(), 0.5f)});
        auto base = deviceN(inks, alternate);
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> colourants;
        KPL::CKPLVector<KPL::KPLSysString> processNames;
        for (const auto& n : names) colourants.push_back(colourant(n));
        for (uint8_t i = 0; process && i < process->getNumComponents(); ++i) processNames.push_back(names[i].c_str());
        return KPL::IDOMColorSpaceDeviceN::create(f(), colourants, alternate, base->getTintTransform(), process,
                                                  processNames, {}, true);
    }
    // The space through the member with a flag of its own; the flag comes back.
    static Space run(CPdfStandardColourTransformImplementation& m, const Space& in, bool* reset = nullptr) {
        uint8_t flag = 0;
        CTransformState state;
        state.extra = &flag;
        Space out;
        m.transformColorSpace(out, nullptr, in, state);
        if (reset) *reset = flag != 0;
        return out;
    }
    // The colourants of the scanner's table, as the writer hands them over.
    static CPdfStandardColourTransformImplementation::Colourants handOver(CPdfStandardScannerTransformImplementation& s) {
        CPdfStandardColourTransformImplementation::Colourants out;
        for (auto& [name, info] : s.table()) {
            info.used = true;
            out.emplace(name, info.colorant);
        }
        return out;
    }
    static void scan(CPdfStandardScannerTransformImplementation& s, const Space& space) {
        Space out;
        s.transformColorSpace(out, nullptr, space, CTransformState());
        EXPECT_EQ(out.get(), space.get());
    }
    static uint64_t hashOf(const KPL::shared_ptr<KPL::IDOMFunction>& f) {
        uint64_t h = 0;
        EXPECT_TRUE(f && f->computeHash(h));
        return h;
    }

    std::vector<std::vector<uint8_t>> m_keep;
};

// Which device spaces become which substitutes, by standard and by the
// intent's component count; sRGB becomes the intent's device space when the
// intent's profile is the sRGB profile.
TEST_F(PDFStandardColourTest, DeviceSpacesByStandardAndIntent) {
    auto cm = manager();
    struct Case {
        int32_t standard;
        int intent;  // components of the reference space, 0 none
        bool gray, rgb, cmyk;  // replaced
    } cases[] = {
        {kPDFX4, 4, false, true, false}, {kPDFA2b, 3, false, false, true}, {kPDFX4, 3, true, false, true},
        {kPDFA2b, 0, true, true, true},  {kPDFA2u, 1, false, true, true},  {kPDFUA, 4, false, true, false},
        {kPDFA3b, 3, false, false, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.standard) + " intent " + std::to_string(c.intent);
        Space reference = c.intent == 4 ? cmyk() : c.intent == 3 ? rgb() : c.intent == 1 ? gray() : nullptr;
        CPdfStandardColourTransformImplementation m(root, reference, 0, 0, 0, c.standard);
        bool reset = false;
        Space g = gray(), r = rgb(), k = cmyk();
        Space gOut = run(m, g, &reset);
        EXPECT_FALSE(reset) << what;
        Space rOut = run(m, r, &reset);
        EXPECT_FALSE(reset) << what;
        Space kOut = run(m, k, &reset);
        // A CMYK substitute makes a reset under PDF/A only.
        EXPECT_EQ(reset, c.cmyk && c.standard != kPDFX4) << what;
        EXPECT_EQ(gOut.get() != g.get(), c.gray) << what;
        EXPECT_EQ(rOut.get() != r.get(), c.rgb) << what;
        EXPECT_EQ(kOut.get() != k.get(), c.cmyk) << what;
        if (c.gray) { EXPECT_EQ(gOut->getColorSpaceType(), KPL::eDOMColorSpaceICCBased) << what; }
        if (c.rgb) { EXPECT_EQ(rOut->getColorSpaceType(), KPL::eDOMColorSpaceICCBased) << what; }
        if (c.cmyk) { EXPECT_TRUE(kOut->equals(cm->getCMYKSubstitute(), true)) << what; }
        EXPECT_EQ(m.grayReplacement().get() != nullptr, c.gray) << what;
        // sRGB: the intent's device space under an RGB intent (same profile), else ICC-based.
        Space s = run(m, KPL::IDOMColorSpacesRGB::create(f()));
        EXPECT_EQ(s->getColorSpaceType(),
                  c.intent == 3 ? KPL::eDOMColorSpaceDeviceRGB : KPL::eDOMColorSpaceICCBased)
            << what;
        EXPECT_EQ(run(m, KPL::IDOMColorSpacescRGB::create(f()))->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
    }
    EXPECT_EQ(failure([&] { CPdfStandardColourTransformImplementation m(root, nullptr, 0, 0, 0, kPDFX4); }).first,
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(failure([&] { CPdfStandardColourTransformImplementation m(root, rgb(), 0, 0, 0, kPDFX1a); }).first,
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(failure([&] { CPdfStandardColourTransformImplementation m(nullptr, rgb(), 0, 0, 0, kPDFA2b); }).first,
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(failure([&] {
                  CPdfStandardColourTransformImplementation m(root, icc(twoColourProfile()), 0, 0, 0, kPDFA2b);
              }),
              std::make_pair(int(KPL::KPL_ERR_PDFX_INCOMPATIBLE), std::string("Output intent does not have 1, 3 or 4 components")));
}

// An ICC space of the intent's profile becomes the device space without a
// reset; another CMYK profile stays and needs one; versions above 4.2 or
// the override fail; a 2-channel space fails; Lab passes; DeviceCMY fails.
TEST_F(PDFStandardColourTest, IccSpacesVersionsAndKinds) {
    auto cm = manager();
    Space intent = icc(cm->getDefaultCMYKProfile());
    {
        CPdfStandardColourTransformImplementation m(root, intent, 0, 0, 0, kPDFX4);
        bool reset = true;
        Space same = icc(cm->getDefaultCMYKProfile());
        EXPECT_EQ(run(m, same, &reset)->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
        EXPECT_FALSE(reset);
        Space other = icc(cmykProfileOfVersion(4, 0));
        EXPECT_EQ(run(m, other, &reset).get(), other.get());
        EXPECT_TRUE(reset);
        Space lab = KPL::IDOMColorSpaceLAB::create(f(), 0.9505f, 1.0f, 1.089f, 0, 0, 0, -100, 100, -100, 100);
        EXPECT_EQ(run(m, lab).get(), lab.get());
        EXPECT_EQ(failure([&] { run(m, KPL::IDOMColorSpaceDeviceCMY::create(f())); }),
                  std::make_pair(int(KPL::KPL_ERR_BAD_COLOR_SPACE),
                                 std::string("Unexpected color space type encountered during output color normalization")));
    }
    struct Case {
        int32_t standard;
        int32_t maxMajor, maxMinor;
        uint8_t major, minor;
        const char* message;  // null: passes
    } cases[] = {
        {kPDFA2b, 0, 0, 4, 3, "ICC Profile version newer than 4.2 found in content"},
        {kPDFX4, 0, 0, 4, 3, "ICC Profile version newer than 4.2 found in content"},
        {kPDFA2b, 0, 0, 4, 2, nullptr},
        {kPDFA2b, 4, 4, 4, 3, nullptr},
        {kPDFA2b, 2, 1, 4, 0, "ICC Profile version newer than the override found in content"},
        {kPDFX4, 0, 3, 2, 1, "ICC Profile version newer than the override found in content"},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor) + " against " +
                                 std::to_string(c.maxMajor) + "." + std::to_string(c.maxMinor);
        CPdfStandardColourTransformImplementation m(root, rgb(), 0, c.maxMajor, c.maxMinor, c.standard);
        const auto got = failure([&] { run(m, icc(cmykProfileOfVersion(c.major, c.minor))); });
        if (!c.message) {
            EXPECT_EQ(got.first, 0) << what << ": " << got.second;
            continue;
        }
        EXPECT_EQ(got.first, c.standard == kPDFX4 ? KPL::KPL_ERR_PDFX_INCOMPATIBLE : KPL::KPL_ERR_PDFA_INCOMPATIBLE) << what;
        EXPECT_EQ(got.second, c.message) << what;
    }
    CPdfStandardColourTransformImplementation m(root, rgb(), 0, 0, 0, kPDFA2b);
    EXPECT_EQ(failure([&] { run(m, icc(twoColourProfile())); }),
              std::make_pair(int(KPL::KPL_ERR_PDFA_INCOMPATIBLE), std::string("ICC Profile has other than 1, 3, or 4 channels")));
    // Outside a node transform the member has no flag to raise.
    Space out;
    EXPECT_EQ(failure([&] { m.transformColorSpace(out, nullptr, rgb(), CTransformState()); }).first, KPL::KPL_ERR_UNDEFINED);
}

// A path filled in a CMYK ICC space other than the intent's and stroked in
// DeviceRGB (met, and cached, first) gets overprint mode 0; a path painted
// only in DeviceRGB keeps its mode; the group above keeps no flag.
TEST_F(PDFStandardColourTest, OverprintModeResetWhicheverColourComesFirst) {
    CPdfStandardColourTransformImplementation m(root, cmyk(), 0, 0, 0, kPDFX4);
    KPL::shared_ptr<ICustomTransform> t = ICustomTransform::create(root, &m, nullptr, false, false, false, false, false,
                                                                   false, false, false);
    auto brush = [&](const Space& s) {
        KPL::CKPLVector<float> v;
        for (uint8_t i = 0; i < s->getNumComponents(); ++i) v.push_back(0.25f);
        return KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColor::createFromVector(f(), s, 1.0f, v), 1.0f);
    };
    auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 10, 10), true, {});
    Space iccCmyk = icc(cmykProfileOfVersion(2, 1));
    auto rgbOnly = KPL::IDOMPathNode::createFilled(f(), geometry, brush(rgb()), {}, nullptr, 1.0f, 1, 0);
    rgbOnly->setOverprintMode(true);
    auto both = KPL::IDOMPathNode::createFilled(f(), geometry, brush(iccCmyk), {}, nullptr, 1.0f, 1, 0);
    both->setStroke(brush(rgb()));
    both->setStrokeThickness(1.0);
    both->setOverprintMode(true);
    auto page = KPL::IDOMFixedPage::create(f(), 100, 100);
    auto group = KPL::IDOMGroup::create(f(), {}, nullptr);
    group->appendChild(rgbOnly);
    group->appendChild(both);
    page->appendChild(group);
    // DeviceRGB is worked out (and cached) before the path's fill is met.
    run(m, rgb());
    bool changed = false;
    KPL::shared_ptr<KPL::IDOMNode> out;
    t->transform(out, page, &changed, true, CTransformState());
    ASSERT_EQ(out.get(), page.get());
    auto g = KPL::dynamicCast<KPL::IDOMGroup>(page->getFirstChild());
    ASSERT_TRUE(g);
    auto first = KPL::dynamicCast<KPL::IDOMPathNode>(g->getFirstChild());
    auto second = KPL::dynamicCast<KPL::IDOMPathNode>(g->getNextChild(first));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->getOverprintMode());
    EXPECT_FALSE(second->getOverprintMode());
    EXPECT_GT(m.workedOutSpaces(), 1u);
}

// A node whose colour needs the reset is a change only when its overprint
// mode was set: a path in a CMYK ICC space of another profile than the
// intent's, under PDF/X-4, is changed with the mode set and unchanged
// without it; either way its mode ends 0.
TEST_F(PDFStandardColourTest, OverprintResetIsAChangeOnlyWhenTheModeWasSet) {
    CPdfStandardColourTransformImplementation m(root, cmyk(), 0, 0, 0, kPDFX4);
    KPL::shared_ptr<ICustomTransform> t = ICustomTransform::create(root, &m, nullptr, false, false, false, false, false,
                                                                   false, false, false);
    Space iccCmyk = icc(cmykProfileOfVersion(2, 1));
    KPL::CKPLVector<float> v{0.1f, 0.2f, 0.3f, 0.4f};
    auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 10, 10), true, {});
    for (bool modeSet : {true, false}) {
        auto fill = KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColor::createFromVector(f(), iccCmyk, 1.0f, v), 1.0f);
        auto path = KPL::IDOMPathNode::createFilled(f(), geometry, fill, {}, nullptr, 1.0f, 1, 0);
        path->setOverprintMode(modeSet);
        bool changed = false;
        KPL::shared_ptr<KPL::IDOMNode> out;
        t->transform(out, path, &changed, true, CTransformState());
        ASSERT_EQ(out.get(), path.get()) << modeSet;
        EXPECT_EQ(changed, modeSet) << modeSet;
        EXPECT_FALSE(path->getOverprintMode()) << modeSet;
    }
}

// Indexed over a substituted base is rebuilt over the new base with the same
// lookup; a DeviceN space whose colourants are the recorded ones is the
// same object; a colourant the scanner never met is error 2.
TEST_F(PDFStandardColourTest, IndexedAndNormalisedDeviceN) {
    CPdfStandardColourTransformImplementation m(root, rgb(), 0, 0, 0, kPDFA2b);
    KPL::CKPLVector<uint8_t> table;
    for (int i = 0; i < 8; ++i) table.push_back(uint8_t(i * 30));
    auto indexed = KPL::IDOMColorSpaceIndexed::createFromTable(f(), cmyk(), table);
    bool reset = false;
    auto out = KPL::dynamicCast<KPL::IDOMColorSpaceIndexed>(run(m, indexed, &reset));
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), indexed.get());
    EXPECT_EQ(out->getBaseSpace()->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
    EXPECT_EQ(out->getLookupFunction().get(), indexed->getLookupFunction().get());
    EXPECT_TRUE(reset);

    // Alternate DeviceRGB (covered by the intent) and colourants the scanner recorded: unchanged.
    CPdfStandardScannerTransformImplementation scanner(root, rgb(), 0, 0, kPDFA2b);
    auto spot = deviceN({{"Spot", {1, 0, 0}}}, rgb());
    scan(scanner, spot);
    m.setColourants(handOver(scanner));
    auto normalised = KPL::IDOMColorSpaceDeviceN::create(
        f(), KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>>{m.colourants().at("Spot")}, rgb(),
        spot->getTintTransform(), nullptr, {}, {}, false);
    EXPECT_EQ(run(m, normalised).get(), normalised.get());
    EXPECT_EQ(failure([&] { run(m, deviceN({{"Unmet", {1, 0, 0}}}, rgb())); }).first, KPL::KPL_ERR_UNDEFINED);
}

// A shading takes the substituted space like any node: under PDF/X-4 with
// a CMYK intent a DeviceRGB axial shading becomes a copy over an ICC-based
// space with the same function, the input left as it was; one already in
// the intent's space is returned itself. The overprint reset is raised by
// a CMYK ICC space met in a shading under PDF/A.
TEST_F(PDFStandardColourTest, ShadingsTakeTheSubstitutedSpace) {
    auto axial = [&](const Space& space) {
        KPL::IDOMShadingPatternType2Brush::Data d;
        d.colorSpace = space;
        KPL::IDOMExponentialFunction::Data fd;
        fd.domain = {0, 1};
        fd.numOutputs = space->getNumComponents();
        for (uint8_t i = 0; i < fd.numOutputs; ++i) {
            fd.c0.push_back(0);
            fd.c1.push_back(1);
        }
        d.function = KPL::createInstance<KPL::IDOMFunction>(f(), KPL::DOMClassID::CDOMExponentialFunction, &fd);
        return KPL::createInstance<KPL::IDOMShadingPatternType2Brush>(f(), &d);
    };
    auto through = [](CPdfStandardColourTransformImplementation& m, const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& b,
                      bool* reset) {
        uint8_t flag = 0;
        CTransformState state;
        state.extra = &flag;
        KPL::shared_ptr<KPL::IDOMBrush> out;
        m.transformShadingPatternBrush(out, nullptr, b, state);
        *reset = flag != 0;
        return KPL::dynamicCast<KPL::IDOMShadingPatternBrush>(out);
    };
    CPdfStandardColourTransformImplementation x4(root, cmyk(), 0, 0, 0, kPDFX4);
    const KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush> rgbShading = axial(rgb());
    ASSERT_TRUE(rgbShading);
    bool reset = false;
    const auto out = through(x4, rgbShading, &reset);
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), rgbShading.get());
    EXPECT_EQ(out->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
    EXPECT_EQ(out->getColorSpace()->getNumComponents(), 3);
    EXPECT_EQ(out->getFunction().get(), rgbShading->getFunction().get());
    EXPECT_EQ(rgbShading->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB);
    EXPECT_FALSE(reset);
    const KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush> cmykShading = axial(cmyk());
    EXPECT_EQ(through(x4, cmykShading, &reset).get(), cmykShading.get());
    EXPECT_FALSE(reset);
    // PDF/A-2b with an RGB intent: the CMYK shading goes to the CMYK substitute and needs the reset.
    CPdfStandardColourTransformImplementation a2b(root, rgb(), 0, 0, 0, kPDFA2b);
    const auto substituted = through(a2b, cmykShading, &reset);
    ASSERT_TRUE(substituted);
    EXPECT_TRUE(substituted->getColorSpace()->equals(manager()->getCMYKSubstitute(), true));
    EXPECT_TRUE(reset);
    EXPECT_EQ(through(a2b, rgbShading, &reset).get(), rgbShading.get());
}

// A masked brush takes its inner brush through the member: a DeviceRGB fill
// under a PDF/X-4 CMYK intent gives a copy over the RGB substitute with the
// same mask, the input left alone; a fill the intent covers gives the brush
// itself; a CMYK fill substituted under PDF/A raises the node's reset.
TEST_F(PDFStandardColourTest, MaskedBrushesTakeTheirInnerBrush) {
    const std::vector<uint8_t> samples(4, 0x80);
    const KPL::shared_ptr<KPL::IDOMImage> mask = KPL::IDOMTrivialImage::create(
        f(), gray(), 2, 2, 2, 8, samples.data(), samples.size(), KPL::eImageExtraChannelNone, KPL::eDITNone);
    ASSERT_TRUE(mask);
    auto masked = [&](const Space& s) {
        KPL::CKPLVector<float> v;
        for (uint8_t i = 0; i < s->getNumComponents(); ++i) v.push_back(0.5f);
        const auto fill = KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColor::createFromVector(f(), s, 1.0f, v), 1.0f);
        return KPL::IDOMMaskedBrush::create(f(), mask, fill, {-1, -1, -1, -1}, {0, 0, 10, 10}, {}, 1.0f, {}, nullptr,
                                            nullptr);
    };
    auto spaceOf = [](const KPL::shared_ptr<KPL::IDOMBrush>& b) {
        const auto solid = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(b);
        return solid ? solid->getColor()->getColorSpace() : nullptr;
    };
    struct Case {
        int32_t standard;
        Space intent, fill;
        bool copied, reset;
        int32_t type;
    } cases[] = {
        {kPDFX4, cmyk(), rgb(), true, false, KPL::eDOMColorSpaceICCBased},
        {kPDFX4, cmyk(), cmyk(), false, false, KPL::eDOMColorSpaceDeviceCMYK},
        {kPDFA2b, rgb(), cmyk(), true, true, KPL::eDOMColorSpaceICCBased},
    };
    for (const Case& c : cases) {
        CPdfStandardColourTransformImplementation m(root, c.intent, 0, 0, 0, c.standard);
        const KPL::shared_ptr<ICustomTransform> t = ICustomTransform::create(
            root, &m, nullptr, false, false, false, false, false, false, false, false);
        const KPL::shared_ptr<KPL::IDOMMaskedBrush> in = masked(c.fill);
        ASSERT_TRUE(in);
        uint8_t flag = 0;
        CTransformState state;
        state.extra = &flag;
        KPL::shared_ptr<KPL::IDOMBrush> out;
        t->transformBrush(out, in, eBrushUsageFill, state);
        const auto result = KPL::dynamicCast<KPL::IDOMMaskedBrush>(out);
        ASSERT_TRUE(result) << c.standard;
        EXPECT_EQ(result.get() != in.get(), c.copied) << c.standard;
        EXPECT_EQ(result->getImage().get(), mask.get()) << c.standard;
        const Space inner = spaceOf(result->getSubBrush());
        ASSERT_TRUE(inner) << c.standard;
        EXPECT_EQ(inner->getColorSpaceType(), c.type) << c.standard;
        EXPECT_EQ(inner->getNumComponents(), c.fill->getNumComponents()) << c.standard;
        EXPECT_EQ(spaceOf(in->getSubBrush())->getColorSpaceType(), c.fill->getColorSpaceType()) << c.standard;
        EXPECT_EQ(flag != 0, c.reset) << c.standard;
    }
}

// A one-colourant space whose colourant was replaced becomes a space of one
// bare colourant over the colourant's own (substituted) alternate and tint,
// without process space or printing order, not NChannel.
TEST_F(PDFStandardColourTest, OneColourantRebuild) {
    CPdfStandardColourTransformImplementation m(root, rgb(), 0, 0, 0, kPDFA2b);
    CPdfStandardScannerTransformImplementation scanner(root, rgb(), 0, 0, kPDFA2b);
    auto separation = deviceN({{"Gold", {0, 0.2f, 0.8f, 0}}}, cmyk());
    scan(scanner, separation);
    m.setColourants(handOver(scanner));
    bool reset = false;
    auto out = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(run(m, separation, &reset));
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), separation.get());
    ASSERT_EQ(out->getNumComponents(), 1u);
    EXPECT_EQ(std::string(std::string_view(out->getColorant(0)->getName())), "Gold");
    EXPECT_FALSE(out->getColorant(0)->getAlternateSpace());
    EXPECT_FALSE(out->getColorant(0)->getTintTransform());
    EXPECT_EQ(out->getAlternateSpace()->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
    EXPECT_EQ(hashOf(out->getTintTransform()), hashOf(separation->getTintTransform()));
    EXPECT_FALSE(out->getProcessColorSpace());
    EXPECT_TRUE(out->getPrintingOrder().empty());
    EXPECT_FALSE(out->isNChannel());
    EXPECT_TRUE(reset);
}

// An NChannel space with a DeviceRGB process space under a CMYK intent: the
// process space becomes DeviceCMYK with the process names, or with bit 0x10
// the page fails.
TEST_F(PDFStandardColourTest, NChannelProcessSpace) {
    for (uint32_t bits : {0u, 0x10u}) {
        CPdfStandardColourTransformImplementation m(root, cmyk(), bits, 0, 0, kPDFX4);
        CPdfStandardScannerTransformImplementation scanner(root, cmyk(), 0, 0, kPDFX4);
        auto space = nchannel({"Red", "Green", "Blue", "Spot"}, rgb(), cmyk());
        // The scanner cannot describe RGB process names over a CMYK target:
        // the colourants get descriptions of their own here.
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> described;
        for (const char* n : {"Red", "Green", "Blue", "Spot"}) {
            auto sep = deviceN({{n, {0, 0.5f, 0, 0}}}, cmyk());
            described.push_back(colourant(n, cmyk(), sep->getTintTransform()));
        }
        auto withEntries = KPL::IDOMColorSpaceDeviceN::create(f(), described, cmyk(), space->getTintTransform(), rgb(),
                                                              space->getProcessComponentNames(), {}, true);
        scan(scanner, withEntries);
        m.setColourants(handOver(scanner));
        const auto got = failure([&] {
            auto out = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(run(m, withEntries));
            ASSERT_TRUE(out);
            EXPECT_TRUE(out->isNChannel());
            ASSERT_TRUE(out->getProcessColorSpace());
            EXPECT_EQ(out->getProcessColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
            std::vector<std::string> names;
            for (const auto& n : out->getProcessComponentNames()) names.emplace_back(std::string_view(n));
            EXPECT_EQ(names, (std::vector<std::string>{"Cyan", "Magenta", "Yellow", "Black"}));
        });
        if (bits)
            EXPECT_EQ(got, std::make_pair(int(KPL::KPL_ERR_PDFX_INCOMPATIBLE),
                                          std::string("Mismatched DeviceN Process color space found")));
        else
            EXPECT_EQ(got.first, 0) << got.second;
    }
}

// A PDF image given a substituted colour space still decodes through the
// root's image services (the copy keeps its source).
TEST_F(PDFStandardColourTest, SubstitutedPdfImagesStillDecode) {
    static const uint8_t samples[] = {10, 20, 30, 40, 50, 60, 70, 80};
    auto stream = KPL::IInputStream::createFromMemory(f(), samples, 8, false, false);
    static const int source = 0;
    auto image = KPL::IDOMPDFImage::create(f(), stream, {}, {}, cmyk(), 2, 1, 8, {}, {}, 0, false, &source);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->getImageFrame(f()));
    CPdfStandardColourTransformImplementation m(root, rgb(), 0, 0, 0, kPDFA2b);
    uint8_t flag = 0;
    CTransformState state;
    state.extra = &flag;
    KPL::shared_ptr<KPL::IDOMImage> out;
    m.transformImage(out, nullptr, image, state);
    ASSERT_TRUE(out);
    ASSERT_NE(out.get(), static_cast<KPL::IDOMImage*>(image.get()));
    EXPECT_EQ(flag, 1);
    KPL::shared_ptr<KPL::IImageFrame> frame = out->getImageFrame(f());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
}

// --- Scanner -------------------------------------------------------------------------------

// In one batch a Separation's description wins over the DeviceN-derived one;
// across batches, once used, a better one fails with bit 0x04 and is passed
// over without it.
TEST_F(PDFStandardColourTest, ScannerBestDescriptionAndLateBetterOnes) {
    auto twoInks = deviceN({{"Spot", {0, 1, 0, 0}}, {"Other", {1, 0, 0, 0}}}, cmyk());
    auto separation = deviceN({{"Spot", {0, 0.8f, 0.2f, 0}}}, cmyk());
    {
        CPdfStandardScannerTransformImplementation s(root, rgb(), 0, 0, kPDFA2b);
        scan(s, twoInks);
        EXPECT_EQ(s.table().at("Spot").source, CPdfStandardColourantInfo::eDeviceNAlternate);
        scan(s, separation);
        EXPECT_EQ(s.table().at("Spot").source, CPdfStandardColourantInfo::eSeparationAlternate);
        EXPECT_EQ(hashOf(s.table().at("Spot").colorant->getTintTransform()), hashOf(separation->getTintTransform()));
        // Both spaces then get that description.
        CPdfStandardColourTransformImplementation m(root, rgb(), 0, 0, 0, kPDFA2b);
        m.setColourants(handOver(s));
        auto out = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(run(m, twoInks));
        ASSERT_TRUE(out);
        EXPECT_EQ(hashOf(out->getColorant(0)->getTintTransform()), hashOf(separation->getTintTransform()));
    }
    for (uint32_t bits : {0u, 0x04u}) {
        CPdfStandardScannerTransformImplementation s(root, rgb(), bits, 0, kPDFX4);
        scan(s, twoInks);
        handOver(s);
        const auto got = failure([&] { scan(s, separation); });
        if (bits) {
            EXPECT_EQ(got, std::make_pair(int(KPL::KPL_ERR_PDFX_INCOMPATIBLE),
                                          std::string("Better colourant information found for colorant Spot after first use")));
            // The failing space is not recorded: met again it fails again.
            EXPECT_EQ(failure([&] { scan(s, separation); }).first, KPL::KPL_ERR_PDFX_INCOMPATIBLE);
        } else {
            EXPECT_EQ(got.first, 0);
            EXPECT_EQ(s.table().at("Spot").source, CPdfStandardColourantInfo::eDeviceNAlternate);
        }
    }
    // A Separation over the target itself ranks above one over another space.
    CPdfStandardScannerTransformImplementation s(root, cmyk(), 0, 0, kPDFX4);
    scan(s, separation);
    EXPECT_EQ(s.table().at("Spot").source, CPdfStandardColourantInfo::eSeparationTarget);
}

// NChannel process colourants through the target: Cyan from 0 0 0 0 to
// 1 0 0 0, Orange refused, Black over gray from 1 to 0, black in lower case
// refused; with bit 0x01 even Cyan fails.
TEST_F(PDFStandardColourTest, ScannerNChannelProcessColourants) {
    auto expo = [](const CPdfStandardColourantInfo& info) {
        return KPL::dynamicCast<KPL::IDOMExponentialFunction>(info.colorant->getTintTransform());
    };
    {
        CPdfStandardScannerTransformImplementation s(root, cmyk(), 0, 0, kPDFA2b);
        EXPECT_EQ(failure([&] { scan(s, nchannel({"Cyan", "Orange"}, nullptr, cmyk())); }),
                  std::make_pair(int(KPL::KPL_ERR_PDFA_INCOMPATIBLE),
                                 std::string("Required colorant information for NChannel component Orange not found")));
        // Cyan, processed first, stays entered.
        ASSERT_EQ(s.table().count("Cyan"), 1u);
        const auto& cyan = s.table().at("Cyan");
        EXPECT_EQ(cyan.source, CPdfStandardColourantInfo::eNChannelProcess);
        auto f = expo(cyan);
        ASSERT_TRUE(f);
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(f->getC0(k), 0.0f);
            EXPECT_EQ(f->getC1(k), k == 0 ? 1.0f : 0.0f);
        }
        EXPECT_EQ(f->getExponent(), 1.0f);
        EXPECT_TRUE(cyan.colorant->getAlternateSpace()->equals(cmyk(), true));
        EXPECT_EQ(s.scannedSpaces(), 0u);
    }
    {
        CPdfStandardScannerTransformImplementation s(root, gray(), 0, 0, kPDFX4);
        // Spot carries its own description; Black is a process name of the gray target.
        auto spot = deviceN({{"Spot", {0.5f}}}, gray());
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> cs;
        cs.push_back(colourant("Black"));
        cs.push_back(colourant("Spot", gray(), spot->getTintTransform()));
        auto twoInks = deviceN({{"Black", {1}}, {"Spot", {0.5f}}}, gray());
        scan(s, KPL::IDOMColorSpaceDeviceN::create(f(), cs, gray(), twoInks->getTintTransform(), nullptr, {}, {}, true));
        EXPECT_EQ(s.table().at("Spot").source, CPdfStandardColourantInfo::eColorantEntry);
        auto f = expo(s.table().at("Black"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->getC0(0), 1.0f);
        EXPECT_EQ(f->getC1(0), 0.0f);
        EXPECT_EQ(failure([&] { scan(s, nchannel({"black", "Black"}, nullptr, gray())); }),
                  std::make_pair(int(KPL::KPL_ERR_PDFX_INCOMPATIBLE),
                                 std::string("Required colorant information for NChannel component black not found")));
    }
    CPdfStandardScannerTransformImplementation strict(root, cmyk(), 0x01, 0, kPDFA2b);
    EXPECT_EQ(failure([&] { scan(strict, nchannel({"Cyan", "Magenta"}, nullptr, cmyk())); }).second,
              "Required colorant information for NChannel component Cyan not found");
}

// The tint taken out of a two-colourant space mapping (a, b) to (0, b, 0, 0):
// colourant 1 gives the bytes 0, j, 0, 0 at step j, colourant 0 all zeros;
// an alternate range of [0.5 0.5] gives zeros.
TEST_F(PDFStandardColourTest, ScannerTintTakenOutOfADeviceNSpace) {
    auto space = deviceN({{"A", {0, 0, 0, 0}}, {"B", {0, 1, 0, 0}}}, cmyk());
    auto samplesOf = [&](uint8_t index, const Space& alternate) {
        auto f = KPL::dynamicCast<KPL::IDOMSampledFunction>(
            extractColourantTint(root, index, alternate, space->getTintTransform()));
        EXPECT_TRUE(f);
        if (!f) return std::vector<uint8_t>{};
        EXPECT_EQ(f->getNumInputs(), 1u);
        EXPECT_EQ(f->getNumOutputs(), 4u);
        EXPECT_EQ(f->getSize(0), 256u);
        EXPECT_EQ(f->getBitsPerSample(), 8u);
        const auto& s = f->getSamples();
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    const std::vector<uint8_t> b = samplesOf(1, cmyk());
    ASSERT_EQ(b.size(), 1024u);
    for (uint32_t j = 0; j < 256; ++j)
        for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(b[j * 4 + k], k == 1 ? j : 0u) << j << " " << k;
    EXPECT_EQ(samplesOf(0, cmyk()), std::vector<uint8_t>(1024, 0));
    auto lab = KPL::IDOMColorSpaceLAB::create(f(), 0.9505f, 1.0f, 1.089f, 0, 0, 0, 0.5f, 0.5f, -100, 100);
    // Output 1 rises with colourant B, but its range in the alternate is empty.
    auto f3 = KPL::dynamicCast<KPL::IDOMSampledFunction>(extractColourantTint(root, 1, lab, space->getTintTransform()));
    ASSERT_TRUE(f3);
    float lo = 0, hi = 0;
    EXPECT_TRUE(f3->getRange(1, lo, hi));
    EXPECT_EQ(lo, 0.5f);
    EXPECT_EQ(hi, 0.5f);
    for (uint32_t j = 0; j < 256; ++j) ASSERT_EQ(f3->getSamples()[j * 4 + 1], 0u) << j;
    EXPECT_EQ(failure([&] { extractColourantTint(root, 2, cmyk(), space->getTintTransform()); }).first,
              KPL::KPL_ERR_BAD_ARGUMENTS);
}

// With bit 0x02: two Separations of one name whose tints differ fail with
// the tint message naming the colourant; a Separation and a DeviceN-derived
// description compare only their solidity; a space met again is not
// rescanned. Dot gain with bit 0x08 and transfer functions with the
// graphics-state bit 0x01 fail.
TEST_F(PDFStandardColourTest, ScannerConsistencyAndRefusals) {
    CPdfStandardScannerTransformImplementation s(root, rgb(), 0x02, 0, kPDFA2b);
    auto first = deviceN({{"Gold", {0, 0.2f, 0.8f, 0}}}, cmyk());
    scan(s, first);
    scan(s, deviceN({{"Gold", {1, 0, 0, 0}}, {"Other", {0, 1, 0, 0}}}, cmyk()));
    scan(s, first);
    EXPECT_EQ(s.scannedSpaces(), 2u);
    EXPECT_EQ(failure([&] { scan(s, deviceN({{"Gold", {0, 0.3f, 0.8f, 0}}}, cmyk())); }),
              std::make_pair(int(KPL::KPL_ERR_PDFA_INCOMPATIBLE), std::string("Inconsistent tint transform found for colorant Gold")));
    EXPECT_EQ(failure([&] { scan(s, deviceN({{"Gold", {0, 0.2f, 0.8f}}}, rgb())); }).second,
              "Inconsistent alternate colorspace found for colorant Gold");
    // Solidity is compared only between descriptions that are no Separations.
    auto entry = [&](bool solid) {
        auto sep = deviceN({{"Silver", {0, 0, 0, 0.4f}}}, cmyk());
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> cs;
        cs.push_back(colourant("Silver", cmyk(), sep->getTintTransform(), solid));
        cs.push_back(colourant(solid ? "Other2" : "Other3", cmyk(), sep->getTintTransform()));
        return KPL::IDOMColorSpaceDeviceN::create(f(), cs, cmyk(), deviceN({{"x", {0, 0, 0, 1}}, {"y", {0, 0, 0, 1}}}, cmyk())->getTintTransform(),
                                                  nullptr, {}, {}, false);
    };
    scan(s, entry(false));
    EXPECT_EQ(failure([&] { scan(s, entry(true)); }).second, "Inconsistent solidity found for colorant Silver");

    CPdfStandardScannerTransformImplementation dotGain(root, rgb(), 0x08, 0, kPDFX4);
    auto sep = deviceN({{"Dot", {0, 0, 0, 1}}}, cmyk());
    KPL::IDOMDeviceNColorant::Data d;
    d.name = "Dot";
    d.dotGain = KPL::dynamicCast<KPL::IDOMFunction>(
        extractColourantTint(root, 0, gray(), deviceN({{"g", {1}}}, gray())->getTintTransform()));
    auto withGain = KPL::createInstance<KPL::IDOMDeviceNColorant>(f(), KPL::DOMClassID::CDOMDeviceNColorant, &d);
    ASSERT_TRUE(withGain);
    auto gained = KPL::IDOMColorSpaceDeviceN::create(
        f(), KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>>{withGain}, cmyk(), sep->getTintTransform(),
        nullptr, {}, {}, false);
    EXPECT_EQ(failure([&] { scan(dotGain, gained); }),
              std::make_pair(int(KPL::KPL_ERR_PDFX_INCOMPATIBLE), std::string("Dot Gain function found for colorant Dot")));
    // The normalised colourant carries no dot gain.
    CPdfStandardScannerTransformImplementation plain(root, rgb(), 0, 0, kPDFX4);
    scan(plain, gained);
    EXPECT_FALSE(plain.table().at("Dot").colorant->getDotGain());

    CPdfStandardScannerTransformImplementation transfer(root, rgb(), 0, 0x01, kPDFA2b);
    KPL::shared_ptr<ICustomTransform> t = ICustomTransform::create(root, &transfer, nullptr, false, false, false, false,
                                                                   false, false, false, false);
    auto page = KPL::IDOMFixedPage::create(f(), 10, 10);
    auto group = KPL::IDOMGroup::create(f(), {}, nullptr);
    group->setProperty("TR1", KPL::PValue(KPL::shared_ptr<KPL::IKPLObject>(sep->getTintTransform())));
    page->appendChild(group);
    KPL::shared_ptr<KPL::IDOMNode> out;
    bool changed = false;
    EXPECT_EQ(failure([&] { t->transform(out, page, &changed, true, CTransformState()); }),
              std::make_pair(int(KPL::KPL_ERR_PDFA_INCOMPATIBLE), std::string("Transfer function found")));
    EXPECT_EQ(failure([&] { CPdfStandardScannerTransformImplementation x(root, nullptr, 0, 0, kPDFA2b); }).first,
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(failure([&] { CPdfStandardScannerTransformImplementation x(root, rgb(), 0, 0, kPDFA1b); }).first,
              KPL::KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace TulnOrvo::test
