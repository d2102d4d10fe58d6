// The colour converter's class: its options, the conversion-step stack that
// carries colour through the blending spaces of groups into the target, the
// per-walk record in the walk state's extra pointer, and the routines its
// hooks share. Seen by the converter's unit and its tests only.
#pragma once

#include <deque>
#include <memory>

#include "colourconverter.h"
#include "complexcolour.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "kplcolormanager.h"
#include "renderertransform.h"
#include "transformspriv.h"

namespace TulnOrvo {

// Declares a tree-walking transform that carries colours, images, gradients and shadings from
// their own spaces towards a target space. Setters change the option fields and renew the hash
// that identifies the converter; the hooks read those fields during the walk. What varies along
// the walk lives in a record reached through the state's extra pointer: a stack of conversion
// levels, a colorant list, overprint flags and a node kind. Hooks push levels on the stack, a
// scope object cuts them off again, and conversions read it from back to front. init has to run
// before the setters, which fail on an object that is not initialised.
inline constexpr const char* kColourConverterPlace = "transforms\\colourconverter";

// A solid DeviceGray brush of the grey, opaque.
KPL::shared_ptr<KPL::IDOMBrush> makeSolidGrayBrush(KPL::IKPLClassFactory* classFactory, float gray);

// Options belong to the object, while anything that depends on the place in the tree belongs to
// the record. A new option needs a field, a setter that ends in optionsChanged, and a line in the
// hash there; without the hash line, two converters that differ in it would share one identity.
class CColorConverterTransform : public CTransformCommon<IColorConverterTransform> {
    using Base = CTransformCommon<IColorConverterTransform>;

public:
    using CColorantList = KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1>;

    // One level: content of the level is carried into the next outer one
    // with this intent and black point compensation.
    struct CConversionStep {
        // Must be set before the step is used: resolveConversionStep and hashState both fail on a
        // null space.
        KPL::shared_ptr<KPL::IDOMColorSpace> colorSpace;
        // Applies when colour leaves this level, so the conversion into this level uses the intent
        // of the level inside it, or the starting intent when there is none.
        int32_t renderingIntent = 1;
        int32_t blackPointCompensation = 0;
    };
    // Front: the final target; back: the innermost level.
    using CStepStack = std::deque<CConversionStep>;

    // Copying the record copies the shared pointers, so the copy works on the same stack and the
    // same colorant list, but has its own flags and node kind.
    struct CColorConverterExtraInfo {
        // Shared along a walk: a level pushed by a group hook is seen through each record that
        // holds the pointer, which is why each push has to be undone when the group is left.
        std::shared_ptr<CStepStack> steps;
        // Null means that no list has been collected yet; an empty list means that collecting
        // found no colorants.
        std::shared_ptr<CColorantList> colorants;
        // Runs upwards: conversions set it when keepOverprintMode is off, and transform reads it
        // after the node's walk to switch the node's overprint mode off. It starts false for each
        // node.
        bool overprintModeTouched = false;
        // Read by knocksOut: a fill that overprints leaves what lies below it, so its dropped
        // spots do not turn white.
        bool fillOverprint = false;
        bool strokeOverprint = false;
        // 10 is glyphs, or a path that strokes text; 12 is another path; 27 is everything else. 7
        // is a passing mark set by transformCharPathGroup, which transform turns into 10 when it
        // meets the path.
        int32_t nodeKind = 27;
    };

    // Cuts the stack back to the depth it had when made, also when an error
    // leaves the scope.
    class CConversionStepStackMinder {
    public:
        // Make it before pushing, since the depth is taken here. A null stack gives depth 0 and a
        // destructor that does nothing.
        explicit CConversionStepStackMinder(std::shared_ptr<CStepStack> steps)
            : m_steps(std::move(steps)), m_depth(m_steps ? m_steps->size() : 0) {}
        // With a depth of 1 and two levels pushed since, the size goes from 3 back to 1. Levels
        // below the recorded depth must not be popped meanwhile, because resize would then fill
        // the gap with default steps that have no colour space.
        virtual ~CConversionStepStackMinder() {
            if (m_steps) m_steps->resize(m_depth);
        }
        CConversionStepStackMinder(const CConversionStepStackMinder&) = delete;
        CConversionStepStackMinder& operator=(const CConversionStepStackMinder&) = delete;

    private:
        // Shared ownership keeps the stack alive until the destructor has cut it.
        std::shared_ptr<CStepStack> m_steps;
        size_t m_depth;
    };

    // Gives the record a colorant list for the space while it lives (made
    // from the space's inks when it has none) and puts the previous one back.
    class CColorantListScope {
    public:
        // A list already in the record wins and the space is then not looked at; the colorants are
        // derived from the space only when the record has none.
        CColorantListScope(CColorConverterTransform& owner, CColorConverterExtraInfo& info,
                           const KPL::shared_ptr<KPL::IDOMColorSpace>& space);
        // When the record had no list, this sets it back to null, so the next scope derives one
        // from its own space and does not inherit this one.
        ~CColorantListScope() { m_info.colorants = m_saved; }
        CColorantListScope(const CColorantListScope&) = delete;
        CColorantListScope& operator=(const CColorantListScope&) = delete;

    private:
        // Held by reference, so the record has to outlive the scope.
        CColorConverterExtraInfo& m_info;
        std::shared_ptr<CColorantList> m_saved;
    };

    CColorConverterTransform() = default;
    ~CColorConverterTransform() override;

    // Sets the default target, reads the black options from the colour manager and computes the
    // first identity hash. Fails on a null root; the monitor may be null.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor);

    // --- IColorConverterTransform ---
    void setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) override;
    KPL::shared_ptr<KPL::IDOMColorSpace> getTargetColorSpace() const override { return targetColorSpace; }
    void setTargetICCProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) override;
    void setTargetDefaultCMYKProfile() override;
    void setRenderingIntent(uint32_t intent) override;
    void setUseContentRenderingIntent(bool on) override { setFlag(useContentRenderingIntent, on); }
    void setPreservePureBlack(bool text, bool graphics) override;
    void setLeaveDeviceColorSpaces(bool on) override { setFlag(leaveDeviceColorSpaces, on); }
    void setDeviceTargetByComponentCount(bool on) override { setFlag(deviceTargetByComponentCount, on); }
    void setCheckDeviceNAlternate(bool on) override { setFlag(checkDeviceNAlternate, on); }
    void setCheckDeviceNColorantSpaces(bool on) override { setFlag(checkDeviceNColorantSpaces, on); }
    void setPreserveDeviceN(bool on) override { setFlag(preserveDeviceN, on); }
    void setLeaveEquivalentImages(bool on) override { setFlag(leaveEquivalentImages, on); }
    void setSkipRenderedContent(bool on) override { setFlag(skipRenderedContent, on); }
    void setConvertEquivalentSpaces(bool on) override { setFlag(convertEquivalentSpaces, on); }
    void setConvertColorSpaceType(uint32_t type, bool convert) override;
    bool getConvertColorSpaceType(uint32_t type) const override;
    void setConvertICCBasedComponentCount(uint8_t count, bool convert) override;
    void setMaxICCProfileVersion(uint8_t major, uint8_t minor) override;
    void setConvertLuminositySoftMasks(bool on) override { setFlag(convertLuminositySoftMasks, on); }
    void setUseGroupColorSpaces(bool on) override { setFlag(useGroupColorSpaces, on); }
    void setKeepOverprintMode(bool on) override { setFlag(keepOverprintMode, on); }
    void setSpotColorOptions(bool merge, bool useList, const CColorantList& colorants,
                             const KPL::CKPLVector<KPL::KPLSysString>& retained,
                             const KPL::CKPLVector<KPL::KPLSysString>& dropped, bool knockOut) override;

    // --- ITransform overrides ---
    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                   bool walkChildren, const CTransformState& state) override;
    void transformColor(KPL::shared_ptr<KPL::IDOMColor>& out, const KPL::shared_ptr<KPL::IDOMColor>& color,
                        const CTransformState& state) override;

    // --- Hooks ---
    void transformFixedPage(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
                            bool* changed, bool walkChildren, const CTransformState& state) override;
    void transformCharPathGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group, bool* changed,
                                bool walkChildren, const CTransformState& state) override;
    void transformTransparencyGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                    const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group, bool* changed,
                                    bool walkChildren, const CTransformState& state) override;
    // Adds the record to the cache key, because the same image or brush gives different results
    // under different stacks, colorants, overprint flags or node kinds.
    void hashState(uint64_t* key, const CTransformState& state) override;
    void transformImageUncached(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                const CTransformState& state) override;
    void transformGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                const KPL::shared_ptr<KPL::IDOMGradientBrush>& brush,
                                const CTransformState& state) override;
    void transformTilingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                     const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& brush,
                                     const CTransformState& state) override;
    void transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                      const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                      const CTransformState& state) override;
    void transformSoftMaskBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& brush,
                                const CTransformState& state) override;
    void transformMaskedBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                              const CTransformState& state) override;

    // --- Shared routines ---
    CConversionStep& resolveConversionStep(CConversionStep& result, const KPL::shared_ptr<KPL::IDOMColorSpace>& source,
                                           const CConversionStep& step, int32_t& intent,
                                           int32_t& blackPointCompensation, bool isLast);
    // Gives back the same space when it already fits the target, a rebuilt DeviceN space over the
    // target when it does not, and null when the space has an ignored colorant. Null makes the
    // caller use the plain target.
    KPL::shared_ptr<KPL::IDOMColorSpace> retargetDeviceNSpace(const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space,
                                                             const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
                                                             int32_t intent, int32_t blackPointCompensation);
    // Appends to filters and returns the space the image has once they have run, which the caller
    // uses as the source of its next step.
    KPL::shared_ptr<KPL::IDOMColorSpace> convertIndexedImageSpace(
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImageFilter>, 1>& filters,
        const KPL::shared_ptr<KPL::IDOMImage>& baseImage, const KPL::shared_ptr<KPL::IDOMColorSpace>& indexedSpace,
        const KPL::shared_ptr<KPL::IDOMColorSpace>& target, int32_t intent, int32_t blackPointCompensation);
    // The filters come out in the order they are applied, innermost first, so that new ones can be
    // appended at the end.
    static void collectImageFilters(const KPL::shared_ptr<KPL::IDOMImage>& image,
                                    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImageFilter>, 1>& filters,
                                    KPL::shared_ptr<KPL::IDOMImage>& baseImage);
    static bool hasUnlistedSpotColorant(const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space,
                                        const CColorantList& colorants);
    KPL::shared_ptr<KPL::IDOMImage> makeWhiteImage(uint32_t width, uint32_t height, double xResolution,
                                                   double yResolution);
    // Decides from the options alone whether a space is to be left; it does not compare the space
    // with the target. stepChangesNothing does that for each step.
    bool needsConversion(const KPL::shared_ptr<KPL::IDOMColorSpace>& space);
    // Defined in the source file, so it can be instantiated only there; the four shading brush
    // types use it.
    template <class T>
    KPL::shared_ptr<KPL::IDOMBrush> convertShadingBrush(const KPL::shared_ptr<T>& brush, const CTransformState& state);
    KPL::shared_ptr<KPL::IDOMBrush> convertSpotMeshShading(
        const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CTransformState& state);
    // Needs a record in the state and a DeviceN brush space, and fails otherwise. It samples the
    // shading's function anew, through the spot conversion.
    template <class T>
    KPL::shared_ptr<KPL::IDOMBrush> mergeShadingSpots(const KPL::shared_ptr<T>& brush, const CTransformState& state);

    // For the tests.
    bool cachesConvertedImages() const { return cacheConvertedImages; }
    using Base::identityHash;
    bool optionPreserveBlackText() const { return preserveBlackText; }
    bool optionPreserveBlackGraphics() const { return preserveBlackGraphics; }
    bool optionIntentOverridden() const { return intentOverridden; }
    int32_t optionRenderingIntent() const { return renderingIntent; }
    bool optionUseContentRenderingIntent() const { return useContentRenderingIntent; }
    bool optionUseGroupColorSpaces() const { return useGroupColorSpaces; }
    // The count starts at 1 and the array at 0; counts outside 1 to 32 answer false and do not
    // fail.
    bool optionConvertICC(uint32_t count) const { return count >= 1 && count <= 32 && convertICCComponents[count - 1]; }
    bool optionMergeSpotColors() const { return mergeSpotColors; }
    bool optionPreserveDeviceN() const { return preserveDeviceN; }

private:
    void requireInitialised() const;
    // The reference must be to one of the object's own option fields, as the hash is built from
    // those.
    void setFlag(bool& field, bool value);
    // Call after each change of an option; it renews the identity hash from the current fields.
    void optionsChanged();
    // The state's record, or the local one (a stack of the target alone) when it has none.
    CColorConverterExtraInfo& recordOf(const CTransformState& state, CColorConverterExtraInfo& local);
    CColorantList collectNodeColorants(const KPL::shared_ptr<KPL::IDOMNode>& node);
    CColorantList colorantsFromInks(IRendererTransform::CInkList inks);
    // The DeviceN space of a spot path: the space, or an Indexed space's DeviceN base.
    static KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> spotSpaceOf(const KPL::shared_ptr<KPL::IDOMColorSpace>& space);
    bool spotOptionsSet() const;
    // Whether a step from the space to the target leaves colours as they are.
    bool stepChangesNothing(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                            const KPL::shared_ptr<KPL::IDOMColorSpace>& target) const;
    // The spot path of a colour or image in the space: with spot options set
    // or spots kept, a DeviceN space all of whose colorants are listed runs
    // convert (with the space's colorants as the list) and answers true.
    template <class F>
    bool viaSpotPath(const KPL::shared_ptr<KPL::IDOMColorSpace>& space, CColorConverterExtraInfo& info, F&& convert);
    // The conversion the spot paths share; false when nothing is to be done.
    void prepareSpotConversion(KPL::CComplexColourConversion& conversion,
                               const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space,
                               const CColorConverterExtraInfo& info, const CTransformState& state, bool preserveBlack,
                               KPL::CKPLVector<KPL::IDOMImageSpotMergerFilter::CProcessConversion>& steps,
                               CColorantList& colorants, KPL::shared_ptr<KPL::IDOMColorSpace>& processTarget);
    // True only for a fill or stroke brush that does not overprint, and only with
    // knockOutDroppedSpots on.
    bool knocksOut(const CColorConverterExtraInfo& info, const CTransformState& state) const;
    // Leaves out null when the colour's spots are all dropped and nothing is knocked out.
    void convertSpotColor(KPL::shared_ptr<KPL::IDOMColor>& out, const KPL::shared_ptr<KPL::IDOMColor>& color,
                          const CTransformState& state, CColorConverterExtraInfo& info, bool preserveBlack);
    void convertSpotImage(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& image,
                          const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space, const CTransformState& state,
                          CColorConverterExtraInfo& info);
    void convertGradientStops(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMGradientBrush>& brush,
                              const CTransformState& state);
    // The walk state's intent when the content set one and that option is on, otherwise the
    // space's own.
    int32_t startIntent(const CTransformState& state, const KPL::shared_ptr<KPL::IDOMColorSpace>& space) const;

    KPL::shared_ptr<ITulnOrvo> rootObject;
    KPL::shared_ptr<KPL::IColorManager> colorManager;

public:
    // Options, in the order the option hash takes them.
    KPL::shared_ptr<KPL::IDOMColorSpace> targetColorSpace;
    // While false, renderingIntent is not used, whatever its value; setRenderingIntent turns it on
    // and no setter turns it off.
    bool intentOverridden = false;
    int32_t renderingIntent = 0;
    bool useContentRenderingIntent = true;
    bool preserveBlackText = false;
    bool preserveBlackGraphics = false;
    // Indexed by colour space type, 0 to 10. The ICC entry is kept for the getter and the hash;
    // needsConversion decides ICC spaces by convertICCComponents.
    bool convertType[11] = {true, true, true, true, true, true, true, true, true, true, true};
    bool useGroupColorSpaces = true;
    // Entry n - 1 stands for profiles with n components. It has no initialiser here; init fills it
    // before the first hash.
    bool convertICCComponents[32];
    bool leaveDeviceColorSpaces = false;
    bool deviceTargetByComponentCount = false;
    bool leaveEquivalentImages = false;
    bool checkDeviceNAlternate = false;
    bool checkDeviceNColorantSpaces = true;
    bool preserveDeviceN = false;
    bool convertEquivalentSpaces = false;
    // Compared as one number, major in the high byte. 0.0 means no limit.
    uint8_t maxICCVersionMinor = 0, maxICCVersionMajor = 0;
    bool convertLuminositySoftMasks = true;
    bool mergeSpotColors = false;
    bool useColorantList = false;
    CColorantList colorantList;
    KPL::CKPLVector<KPL::KPLSysString> droppedSpots;
    KPL::CKPLVector<KPL::KPLSysString> retainedSpots;
    bool knockOutDroppedSpots = false;
    bool skipRenderedContent = false;
    bool keepOverprintMode = true;
    // Set once in init from an environment switch and not part of the option hash, as it changes
    // how a result is held and not its colours.
    bool cacheConvertedImages = true;

private:
    // Used only by transformFixedPage, when the page has no property that already answers the
    // question.
    KPL::shared_ptr<IRendererTransform> probingTransform;

public:
    // For the tests: the probe a page group's question goes to.
    void replaceProbingTransform(const KPL::shared_ptr<IRendererTransform>& probe) { probingTransform = probe; }
};

}  // namespace TulnOrvo
