// The invisible-text glyph repeater: invisible runs moved to copies of their
// fonts in which no two codes share a glyph.
#include "invisibletextglyphrepeater.h"

#include <map>

#include "fontlibrary.h"
#include "otffont.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Gives invisible text runs a font copy built from their own font and leaves visible runs alone.
// transformGlyphs edits the run in place with the font and face index that getReplacementFontInfo
// returns. The copies are cached by font content and face, so runs that share a face also share
// one copy, and a lock guards that cache.
constexpr const char* kPlace = "transforms\\invisibletextglyphrepeater";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

class CInvisibleTextUnicodeGlyphRepeater : public CTransformCommon<IInvisibleTextUnicodeGlyphRepeater> {
    using Base = CTransformCommon<IInvisibleTextUnicodeGlyphRepeater>;

public:
    // The font and the face index belong together and must be set on a run together: a copy uses
    // index 0, while the fallback keeps the font of the run with its own index.
    class CReplacementFontInfo : public virtual IRCObject {
    public:
        shared_ptr<IDOMFontOpenType> font;
        int32_t faceIndex = 0;
    };

    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("IInvisibleTextUnicodeGlyphRepeater");
        updateIdentityHash();
        shared_ptr<IKPLObject> shared;
        if (classFactory) classFactory->getSharedInstance(shared, IFontLibrary::classID);
        m_fontLibrary = objectCast<IFontLibrary>(std::move(shared));
        if (!m_fontLibrary) fail(KPL_ERR_UNDEFINED);
    }

    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState&) override {
        poll(kPlace);
        if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS);
        *changed = false;
        out = glyphs;
        if (!glyphs->isInvisible()) return;
        // A run without a font, or with one that is not OpenType, is passed on unchanged.
        shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(runFont(*glyphs));
        if (!font) return;
        shared_ptr<CReplacementFontInfo> info = getReplacementFontInfo(font, glyphs->getFontIndex());
        glyphs->setFont(info->font);
        glyphs->setFontIndex(info->faceIndex);
        *changed = true;
    }

private:
    // getFont refuses a run without font; such a run has nothing to replace.
    static shared_ptr<IDOMFont> runFont(const IDOMGlyphs& glyphs) {
        try {
            return glyphs.getFont();
        } catch (const CKPLError&) {
            return nullptr;
        }
    }

    shared_ptr<CReplacementFontInfo> getReplacementFontInfo(const shared_ptr<IDOMFontOpenType>& font,
                                                            int32_t faceIndex) {
        // Held during the building as well as the lookup, so two threads that ask for the same
        // font cannot both build a copy.
        CKPLLock lock(m_lock);
        if (!font) fail(KPL_ERR_BAD_ARGUMENTS);
        uint64_t hash = 0;
        if (!font->computeHash(hash))
            transformFail(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__, "Could not hash font");
        // The two halves of the font hash seed a second hash over the face index. Faces 0 and 1 of
        // one collection thus get separate keys, although their font data is the same.
        uint32_t low = uint32_t(hash), high = uint32_t(hash >> 32);
        const uint32_t face = uint32_t(faceIndex);
        hashLittle2(&face, sizeof face, &low, &high);
        const uint64_t key = uint64_t(high) << 32 | low;
        const auto found = m_cache.find(key);
        if (found != m_cache.end()) return found->second;

        shared_ptr<CReplacementFontInfo> info = makeObject<CReplacementFontInfo>();
        shared_ptr<COTFFont> copy;
        // A font that cannot be copied does not stop the walk: the run keeps its font and index.
        // Only a panic is passed on.
        try {
            copy = COTFFont::create(session, font, false, face);
        } catch (const IKPLError& e) {
            if (e.getErrorCode() == KPL_ERR_PANIC) throw;
            // Not cached: the next run in this font tries again.
            info->font = font;
            info->faceIndex = faceIndex;
            return info;
        }
        copy->inventGlyphNames();
        copy->markModified();
        info->font = copy->getFont();
        // The copy was created from the one face that was asked for, so a run that used face 2 of
        // a collection now uses face 0 of its copy.
        info->faceIndex = 0;
        copy->finalise();
        // Stored only after finalise has returned, so an exception on the way leaves no half-made
        // entry behind.
        m_cache[key] = info;
        return info;
    }

    shared_ptr<IFontLibrary> m_fontLibrary;
    // Entries are not removed; the copies stay referenced for as long as the transform exists.
    std::map<uint64_t, shared_ptr<CReplacementFontInfo>> m_cache;
    CKPLCriticalSection m_lock;
};

}  // namespace

shared_ptr<IInvisibleTextUnicodeGlyphRepeater> IInvisibleTextUnicodeGlyphRepeater::create(
    const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
    shared_ptr<CInvisibleTextUnicodeGlyphRepeater> t = makeObject<CInvisibleTextUnicodeGlyphRepeater>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
