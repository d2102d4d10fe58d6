// The font renamer: OpenType fonts replaced by copies under fresh
// subset-tagged names.
#include "fontrenamer.h"

#include <map>
#include <string>

#include "kplplatform.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\fontrenamer";
constexpr int kAttempts = 1000;
constexpr size_t kMaxNameLength = 63;

// The default argument is evaluated at the call, so the line reported is the caller's.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

class CFontRenamerTransform : public CTransformCommon<IFontRenamerTransform> {
    using Base = CTransformCommon<IFontRenamerTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        changesOpenTypeFonts = true;
        changesType3Fonts = false;
        // The result doesn't depend on the drawing state, which transformOpenTypeFont ignores, so
        // the state stays out of the cache key.
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("IFontRenamerTransform");
        updateIdentityHash();
    }

    void transformOpenTypeFont(shared_ptr<IDOMFont>& out, const shared_ptr<IDOMFontOpenType>& font, int32_t* fontIndex,
                               const CTransformState&) override {
        poll(kPlace);
        if (!font || !fontIndex) fail(KPL_ERR_BAD_ARGUMENTS);
        // Held to the end of the method, so picking a name and recording it are one step for
        // concurrent callers.
        CKPLLock lock(m_namesLock);
        const uint32_t face = uint32_t(*fontIndex);
        std::string base(font->getPostScriptName(classFactory, face).c_str());
        if (base.empty()) fail(KPL_ERR_FONT_PROCESSING);
        // An old tag is dropped so that tags don't pile up: "ABCDEF+Body" becomes "Body". The size
        // check leaves at least one character after the seven removed.
        if (base.size() >= 8 && base[6] == '+') {
            bool tagged = true;
            for (int i = 0; i < 6; ++i) tagged = tagged && isCapital(base[size_t(i)]);
            if (tagged) base.erase(0, 7);
        }
        std::string name;
        // Stops at the first name not handed out before, or with name still empty after kAttempts
        // collisions.
        for (int attempt = 0; attempt < kAttempts && name.empty(); ++attempt) {
            std::string candidate(6, 'A');
            for (char& c : candidate) c = char('A' + kplRandom() % 26);
            candidate += '+';
            candidate += base;
            // Only the tail of the base is cut: 7 + 60 characters lose the last 4, and the tag
            // survives whole.
            if (candidate.size() > kMaxNameLength) candidate.resize(kMaxNameLength);
            // A name already present is left alone and added is false, which leads to another
            // attempt.
            auto [at, added] = m_names.emplace(candidate, true);
            if (added) name = candidate;
        }
        if (name.empty())
            transformFail(KPL_ERR_GENERAL, kPlace, __LINE__,
                          "Failed to create a unique font name for a font in IFontRenamerTransform");
        // The old index picks the source face here, before the caller's index is reset to 0 for
        // the returned font.
        out = font->renameFont(session, KPLSysString(name.c_str()), face);
        *fontIndex = 0;
    }

private:
    // Names given out during this object's lifetime, across all fonts; the keys matter, the values
    // are always true.
    std::map<std::string, bool> m_names;
    CKPLCriticalSection m_namesLock;
};

}  // namespace

shared_ptr<IFontRenamerTransform> IFontRenamerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                const shared_ptr<IAbort>& abort) {
    shared_ptr<CFontRenamerTransform> t = makeObject<CFontRenamerTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
