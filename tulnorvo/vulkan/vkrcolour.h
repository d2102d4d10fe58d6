// Colour set-up of the GPU renderer: the device-space intercepts of one render
// call (the spaces that DeviceGray, DeviceRGB and DeviceCMYK stand for), and
// colour scenarios: how colours of one source space reach the channels of a
// scene, decided once per combination of spaces and settings and cached by
// the renderer.
//
// Intercepts and scenarios are immutable once made and shared by threads.
// Errors: place "tulnorvo\\vulkan\\vkrcolour"; 16 for missing arguments and
// mismatched counts, 99 for internal failures, 2 when a colour cannot be cloned.
#pragma once

#include <array>
#include <cstdint>

#include "domcolor.h"
#include "domcolorspace.h"
#include "kplcache.h"
#include "kplcolormanager.h"
#include "kplrcobject.h"

namespace TulnOrvo {

inline constexpr const char* kVkRColourPlace = "tulnorvo\\vulkan\\vkrcolour";

struct CVkRBuildSceneState;

class CVkRColourIntercepts : public virtual KPL::IRCObject {
public:
    enum EDeviceType : uint32_t { kDeviceRGB = 0, kDeviceGray = 1, kDeviceCMYK = 2 };

    // The colour manager's default spaces, or, with usingOutputIntent, the
    // process space in place of the default of its component count.
    static KPL::shared_ptr<CVkRColourIntercepts> create(KPL::IKPLClassFactory* factory, bool usingOutputIntent,
                                                        const KPL::shared_ptr<KPL::IDOMColorSpace>& processSpace);

    // The intercept of a device space, any other space itself; Indexed,
    // DeviceN and null are error 16.
    KPL::shared_ptr<KPL::IDOMColorSpace> intercept(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) const;
    bool isDeviceSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint32_t deviceType) const;
    bool isDeviceGray(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) const {
        return isDeviceSpace(space, kDeviceGray);
    }
    bool isDeviceCMYK(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) const {
        return isDeviceSpace(space, kDeviceCMYK);
    }
    bool isDeviceOrIntercept(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) const;
    // Strict, Indexed and DeviceN spaces compare as they are; others by intercept.
    bool isSameSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& a, const KPL::shared_ptr<KPL::IDOMColorSpace>& b,
                     bool strict) const;
    // Converts one colour into the target; the caller's colour object is never changed.
    void convertColour(KPL::shared_ptr<KPL::IDOMColor>& colour, const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
                       int32_t intent, int32_t blackPointCompensation, bool naive, bool preserveBlack) const;

    KPL::IKPLClassFactory* getFactory() const noexcept { return m_factory.get(); }
    const KPL::shared_ptr<KPL::IColorManager>& getColourManager() const noexcept { return m_colourManager; }
    bool getGrayToK() const noexcept { return m_grayToK; }
    uint64_t getHash() const noexcept { return m_hash; }
    const KPL::shared_ptr<KPL::IDOMColorSpace>& getGraySpace() const noexcept { return m_graySpace; }
    const KPL::shared_ptr<KPL::IDOMColorSpace>& getRGBSpace() const noexcept { return m_rgbSpace; }
    const KPL::shared_ptr<KPL::IDOMColorSpace>& getCMYKSpace() const noexcept { return m_cmykSpace; }

    CVkRColourIntercepts() = default;
    CVkRColourIntercepts(const CVkRColourIntercepts&) = delete;
    CVkRColourIntercepts& operator=(const CVkRColourIntercepts&) = delete;
    ~CVkRColourIntercepts() override = default;

private:
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::shared_ptr<KPL::IColorManager> m_colourManager;
    bool m_grayToK = false;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_graySpace;
    uint64_t m_grayHash = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_rgbSpace;
    uint64_t m_rgbHash = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_cmykSpace;
    uint64_t m_cmykHash = 0;
    uint64_t m_hash = 0;
};

// The structural hash of a colour space; error 99 "Internal Error: Could not
// hash color space" when it has none.
uint64_t hashColourSpace(KPL::IDOMColorSpace* space);

// The rendering intent settings of the node being painted.
struct CVkRIntentSettings {
    bool intentSet = false;
    int32_t intent = 1;
    int32_t blackPointCompensation = 0;  // 0: the colour manager's default
};

class CVkRColourScenario : public virtual KPL::IRCObject {
public:
    enum EKind : int32_t {
        PassThrough = 0,
        OverprintCMYK = 1,
        ResolveIndexed = 2,
        Remap = 3,
        RemapInverted = 4,
        Convert = 5,
        NaiveConvert = 6,
        NoPaint = 7,
        White = 8,
        AlphaOnly = 9,
    };

    // The key of a request (see getColourScenario).
    static uint64_t key(const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace, const CVkRBuildSceneState& state,
                        const CVkRIntentSettings& settings, bool overprint, bool overprintMode, bool preserveBlack);
    // A scenario for the request; nothing is kept when it fails.
    static KPL::shared_ptr<CVkRColourScenario> make(uint64_t key,
                                                    const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                                    const CVkRBuildSceneState& state,
                                                    const CVkRIntentSettings& settings, bool overprint,
                                                    bool overprintMode, bool preserveBlack);

    int32_t getKind() const noexcept { return m_kind; }
    uint64_t getKey() const noexcept { return m_key; }
    // The colour to paint for a colour of the source space (in the target).
    KPL::shared_ptr<KPL::IDOMColor> getOutputColour(const KPL::shared_ptr<KPL::IDOMColor>& colour) const;
    // Component values of the source space into the target (no alpha).
    void convertComponents(float* out, uint32_t outCount, const float* in, uint32_t inCount) const;
    // A channel write mask (1 written, 0 left alone); true when any channel is left alone.
    bool getOverprintMask(const KPL::shared_ptr<KPL::IDOMColor>& colour, float* mask) const;
    bool getRemapMask(float* mask) const;
    void getRemap(KPL::CKPLVector<int8_t>& remap) const;
    KPL::shared_ptr<KPL::IDOMColor> getWhiteColor() const;
    KPL::shared_ptr<KPL::IDOMColorSpace> getTargetColorSpace() const;
    const KPL::shared_ptr<KPL::IDOMColorSpace>& getSourceColorSpace() const noexcept { return m_source; }
    int32_t getIntent() const noexcept { return m_intent; }
    int32_t getBlackPointCompensation() const noexcept { return m_blackPointCompensation; }

    CVkRColourScenario() = default;
    CVkRColourScenario(const CVkRColourScenario&) = delete;
    CVkRColourScenario& operator=(const CVkRColourScenario&) = delete;
    ~CVkRColourScenario() override = default;

private:
    void init(const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace, const CVkRBuildSceneState& state,
              const CVkRIntentSettings& settings, bool overprint, bool overprintMode, bool preserveBlack);
    void chooseDeviceN(const CVkRBuildSceneState& state, bool overprint);
    void chooseOther(const CVkRBuildSceneState& state, bool overprint, bool overprintMode);
    void setWhite();
    [[noreturn]] static void fail(const char* text, int line = __builtin_LINE());

    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    uint64_t m_key = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_source;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_target;
    bool m_makeAlpha = false;
    bool m_preserveBlack = false;
    int32_t m_intent = 1;
    int32_t m_blackPointCompensation = 0;
    int32_t m_kind = PassThrough;
    KPL::shared_ptr<KPL::IColorManager> m_colourManager;
    KPL::shared_ptr<CVkRColourIntercepts> m_intercepts;
    KPL::shared_ptr<KPL::IDOMFunction> m_tintTransform;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_alternateSpace;
    std::array<float, 4> m_channelMask = {1.0f, 1.0f, 1.0f, 1.0f};
    std::array<int8_t, 32> m_remap;
    float m_whiteValue = 0.0f;
    KPL::shared_ptr<KPL::IDOMColor> m_white;
};

using CVkRColourScenarioCache = KPL::CKPLCache<KPL::shared_ptr<CVkRColourScenario>>;

// The scenario for the request from the cache, made and put (cost 1) on a
// miss; the lock is not held while one is made.
KPL::shared_ptr<CVkRColourScenario> getColourScenario(CVkRColourScenarioCache& cache,
                                                      const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                                      const CVkRBuildSceneState& state,
                                                      const CVkRIntentSettings& settings, bool overprint,
                                                      bool overprintMode, bool preserveBlack);

}  // namespace TulnOrvo
