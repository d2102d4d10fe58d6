// The CFF sanitiser: CFF fonts with odd font matrices replaced by repaired
// copies, their runs compensated.
#include "cffsanitiser.h"

#include <cmath>
#include <map>

#include "glyphsclusters.h"
#include "otffont.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\cffsanitiser";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

using Matrix = CTransformMatrix<double>;

// After the base walk, a run whose CFF font needed repair gets the repaired copy, and the
// correction matrix M goes into the run's transform about its origin. Fill, opacity mask and clip
// get the inverse so that they stay in place on the page, and advances and offsets are rescaled to
// keep the glyph positions. getSanitisedFontInfo makes the repaired font once and keeps it by font
// hash.
class CCFFSanitiserTransform : public CTransformCommon<ICFFSanitizerTransform> {
    using Base = CTransformCommon<ICFFSanitizerTransform>;

public:
    // Entries are reference counted, so a caller can go on using one after the cache lock is
    // released.
    class CSanitisedFontInfo : public virtual IRCObject {
    public:
        shared_ptr<IDOMFontOpenType> font;
        Matrix matrix;              // the correction M
        double inverseScale = 1.0;  // 1 / |(a, b)|
    };

    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("ICIDSanitiserTransform");
        updateIdentityHash();
    }

    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override {
        poll(kPlace);
        if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS);
        *changed = false;
        shared_ptr<IDOMNode> result;
        Base::transformGlyphs(result, glyphs, changed, state);
        out = result;
        shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(result);
        if (!run || run->getFontIndex() != 0) return;
        shared_ptr<CSanitisedFontInfo> info = getSanitisedFontInfo(runFont(*run));
        if (!info) return;
        *changed = true;
        const Matrix& M = info->matrix;

        // The split comes before the font is replaced: the pieces still carry the original font
        // and are corrected one by one when transform walks them. If the split yields nothing or
        // the run itself, the code goes on with the run as it is, which also ends the recursion.
        if (M.xx <= 0 || M.xy != 0) {
            // The em no longer runs along +x: each glyph needs its own placement.
            shared_ptr<IDOMNode> split = splitGlyphsNode(run, true);
            if (split && split != shared_ptr<IDOMNode>(run)) {
                bool any = false;
                transform(out, split, &any, true, state);
                return;
            }
        }

        run->setFont(info->font);
        run->setFontIndex(0);
        // D applies M first and then moves to the run's origin. With M a scale of 2 and the origin
        // at (100, 50), the glyph point (1, 0) lands on (102, 50). The origin is then set to zero,
        // as it would otherwise count twice.
        Matrix D(1, 0, 0, 1, run->getOriginX(), run->getOriginY());
        D.preMultiply(M);
        run->setOriginX(0);
        run->setOriginY(0);
        Matrix T = run->getTransform();
        T.preMultiply(D);
        run->setTransform(T);

        // m undoes D for everything that is not a glyph. In the same example a fill point at (102,
        // 50) becomes (1, 0), and the run's new transform brings it back. If D has no inverse, m
        // is the identity and fill, mask and clip stay unchanged.
        Matrix m = D;
        if (!m.invert()) m = Matrix();
        if (!m.isIdentity()) {
            run->setFill(transformBrush(run->getFill(), m));
            run->setOpacityMask(transformBrush(run->getOpacityMask(), m));
            if (shared_ptr<IDOMPathGeometry> clip = run->getClip()) {
                // The clip is cloned before it is moved, so other holders of the same geometry do
                // not see the change.
                shared_ptr<IDOMPathGeometry> moved = cloneAs<IDOMPathGeometry>(clip, classFactory);
                Matrix c = moved->getTransform();
                c.postMultiply(m);
                moved->setTransform(c);
                run->setClip(moved);
            }
        }
        if (info->inverseScale != 1.0 || !M.isIdentity(true)) {
            shared_ptr<IGlyphsClusters> clusters = run->getClusters();
            if (clusters) {
                const double s = info->inverseScale;
                for (uint32_t i = 0, n = clusters->getCount(); i < n; ++i) {
                    for (CIndicesGlyph& g : clusters->getCluster(i).glyphs) {
                        // The run's transform now stretches the x direction by |(a, b)|, so
                        // advances shrink by as much. For a scale of 2, an advance of 0.6 is
                        // stored as 0.3 and still covers 0.6 on the page.
                        if (g.hasAdvance) g.advance = float(g.advance * s);
                        if (!g.hasUOffset && !g.hasVOffset) continue;
                        // Both offsets are read before either is written, since each result uses
                        // both. A missing one counts as 0, but both are set afterwards because a
                        // skewed M mixes them.
                        const double u = g.hasUOffset ? g.uOffset : 0, v = g.hasVOffset ? g.vOffset : 0;
                        // This is the linear part of m with v counted upwards, against the y axis,
                        // hence the minus signs. For a scale of 2, (0.4, 0.2) becomes (0.2, 0.1).
                        g.uOffset = float(m.xx * u - m.yx * v);
                        g.vOffset = float(m.yy * v - m.xy * u);
                        g.hasUOffset = g.hasVOffset = true;
                    }
                }
                run->setFromClusters(clusters);
            }
        }
        out = run;
    }

private:
    // A font that cannot be got gives null, and the run is then left unchanged.
    static shared_ptr<IDOMFont> runFont(const IDOMGlyphs& glyphs) {
        try {
            return glyphs.getFont();
        } catch (const CKPLError&) {
            return nullptr;
        }
    }

    shared_ptr<CSanitisedFontInfo> getSanitisedFontInfo(const shared_ptr<IDOMFont>& anyFont) {
        shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(anyFont);
        if (!font) return nullptr;
        // The lock is held while the font is repaired, so two threads cannot repair the same font
        // at once.
        CKPLLock lock(m_lock);
        uint64_t hash = 0;
        if (!font->computeHash(hash)) fail(KPL_ERR_UNDEFINED);
        const auto found = m_cache.find(hash);
        if (found != m_cache.end()) return found->second;
        // The entry stays empty if the font is not CFF, cannot be opened or needs no repair, and
        // later runs with that font then return early.
        shared_ptr<CSanitisedFontInfo>& entry = m_cache[hash];
        if (font->getFontFormat() != eFontFormatCFF) return nullptr;
        shared_ptr<COTFFont> copy;
        try {
            copy = COTFFont::create(session, font, false, 0);
        } catch (const IKPLError& e) {
            if (e.getErrorCode() == KPL_ERR_PANIC) throw;
            return nullptr;
        }
        double m[6];
        if (!copy->sanitiseCFF(m)) return nullptr;
        // A matrix from the font that is not finite cannot be folded into a run either.
        for (double v : m)
            if (!std::isfinite(v)) fail(KPL_ERR_FONT_PROCESSING);
        const double x = std::hypot(m[0], m[1]);
        // Besides zero this rejects lengths so small that the reciprocal overflows: 1e-310 would
        // give infinity and spoil the advances.
        if (x == 0 || !std::isfinite(1.0 / x)) fail(KPL_ERR_FONT_PROCESSING);
        shared_ptr<CSanitisedFontInfo> info = makeObject<CSanitisedFontInfo>();
        info->matrix = Matrix(m[0], m[1], m[2], m[3], m[4], m[5]);
        info->inverseScale = 1.0 / x;
        info->font = copy->getFont();
        copy->finalise();
        entry = info;
        return info;
    }

    // The brush under m (m applied after its own transform); brushes without
    // a transform of their own stay.
    shared_ptr<IDOMBrush> transformBrush(const shared_ptr<IDOMBrush>& brush, const Matrix& m) {
        if (m.isIdentity() || !brush) return brush;
        if (!objectCast<IDOMTransformableBrush>(brush)) return brush;
        // A copy is changed because other nodes may use the same brush.
        shared_ptr<IDOMTransformableBrush> copy = cloneAs<IDOMTransformableBrush>(brush, classFactory);
        CDOMBrushMatrix t = copy->getBrushTransform();
        t.postMultiply(m);
        copy->setBrushTransform(t);
        // The brush inside a masked brush has a transform of its own, so it is moved by the same
        // matrix.
        if (shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(copy))
            masked->setSubBrush(transformBrush(masked->getSubBrush(), m));
        return copy;
    }

    std::map<uint64_t, shared_ptr<CSanitisedFontInfo>> m_cache;
    CKPLCriticalSection m_lock;
};

}  // namespace

shared_ptr<ICFFSanitizerTransform> ICFFSanitizerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                  const shared_ptr<IAbort>& abort) {
    shared_ptr<CCFFSanitiserTransform> t = makeObject<CCFFSanitiserTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
