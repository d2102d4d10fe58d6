// The TrueType hint processor: bad instructions refused or stripped.
#include "tthintprocessor.h"

#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Checks or strips the instructions of TrueType fonts, according to a mode fixed at creation. In
// error mode a face with bad instructions raises an error and a good one passes unchanged; in the
// other modes the font is replaced by what stripInstructions returns.
constexpr const char* kPlace = "transforms\\tthintprocessor";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

class CTrueTypeHintProcessor : public CTransformCommon<ITrueTypeHintProcessorTransform> {
    using Base = CTransformCommon<ITrueTypeHintProcessorTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, uint32_t mode, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        // Has to be stored before the identity hash below, which mixes it in.
        m_mode = mode;
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        changesOpenTypeFonts = changesType3Fonts = true;
        // The result depends on the font, its face and the mode; the state argument is not read.
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        // Results made under one mode never serve another through a shared cache.
        identitySeed = transformIdentitySeed("ITrueTypeHintProcessorTransform");
        hashData64(&m_mode, sizeof m_mode, &identitySeed);
        updateIdentityHash();
    }

    void transformOpenTypeFont(shared_ptr<IDOMFont>& out, const shared_ptr<IDOMFontOpenType>& font, int32_t* fontIndex,
                               const CTransformState&) override {
        poll(kPlace);
        if (!font || !fontIndex) fail(KPL_ERR_BAD_ARGUMENTS);
        const uint32_t face = uint32_t(*fontIndex);
        if (m_mode == eModeError) {
            // The check changes nothing, so the font and its index go back as they came.
            if (!font->validateInstructions(session, face))
                transformFail(KPL_ERR_TRUETYPE_INSTRUCTIONS, kPlace, __LINE__);
            out = font;
            return;
        }
        // Modes other than error and strip-all, unknown values included, act as the plain strip
        // mode.
        shared_ptr<IDOMFontOpenType> result = font->stripInstructions(session, face, m_mode == eModeStripAll);
        if (!result) fail(KPL_ERR_UNDEFINED);
        // The same object back means nothing was stripped, and the caller's index still fits. A
        // new font is addressed as face 0.
        if (result != font) *fontIndex = 0;
        out = result;
    }

private:
    uint32_t m_mode = eModeStrip;
};

}  // namespace

shared_ptr<ITrueTypeHintProcessorTransform> ITrueTypeHintProcessorTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                                    uint32_t mode,
                                                                                    const shared_ptr<IAbort>& abort) {
    shared_ptr<CTrueTypeHintProcessor> t = makeObject<CTrueTypeHintProcessor>();
    t->setUp(sdk, mode, abort);
    return t;
}

}  // namespace TulnOrvo
