// The glyph-origin zeroer: vertical glyph origins moved into the render
// transform.
#include "glyphorigintrans.h"

#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\glyphorigintrans";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// The base class handles the glyph run first; transformGlyphs then moves a non-zero vertical
// origin into the run's transform. Clip, fill and opacity mask live in the run's space, so they
// are shifted the opposite way to stay in place on the page.
class CGlyphOriginZeroerTransform : public CTransformCommon<IGlyphOriginZeroerTransform> {
    using Base = CTransformCommon<IGlyphOriginZeroerTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("IGlyphOriginZeroerTransform");
        updateIdentityHash();
    }

    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override {
        poll(kPlace);
        *changed = false;
        shared_ptr<IDOMNode> result;
        Base::transformGlyphs(result, glyphs, changed, state);
        out = result;
        shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(result);
        if (!run) return;
        const double y = run->getOriginY();
        // A run already at zero leaves with the base class's result and its value of changed.
        if (y == 0) return;

        CTransformMatrix<double> m = run->getTransform();
        // Puts a move by (0, y) in front of the transform. With yy = 2, dy = 5 and y = 10, dy
        // becomes 25, which is where the old origin landed: 10 * 2 + 5.
        m.dx += m.yx * y;
        m.dy += m.yy * y;
        run->setTransform(m);
        run->setOriginY(0);
        if (shared_ptr<IDOMPathGeometry> clip = run->getClip()) {
            // The clip is moved on a clone, so the geometry object the run held is not altered.
            shared_ptr<IDOMPathGeometry> moved = cloneAs<IDOMPathGeometry>(clip, classFactory);
            CTransformMatrix<double> c = moved->getTransform();
            // Cancels the shift of the render transform. In the example above a clip edge at 12
            // moves to 2, and 2 * 2 + 25 gives the same 29 as 12 * 2 + 5.
            c.dy -= y;
            moved->setTransform(c);
            run->setClip(moved);
        }
        run->setFill(translateBrush(run->getFill(), -y));
        run->setOpacityMask(translateBrush(run->getOpacityMask(), -y));
        *changed = true;
        out = run;
    }

private:
    // The brush moved vertically by t; brushes without a transform of their own stay.
    shared_ptr<IDOMBrush> translateBrush(const shared_ptr<IDOMBrush>& brush, double t) {
        if (!objectCast<IDOMTransformableBrush>(brush)) return brush;
        shared_ptr<IDOMTransformableBrush> copy = cloneAs<IDOMTransformableBrush>(brush, classFactory);
        CDOMBrushMatrix m = copy->getBrushTransform();
        // Added straight to dy, the move comes after the brush's own matrix and so isn't scaled by
        // it.
        m.dy += t;
        copy->setBrushTransform(m);
        return copy;
    }
};

}  // namespace

shared_ptr<IGlyphOriginZeroerTransform> IGlyphOriginZeroerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                            const shared_ptr<IAbort>& abort) {
    shared_ptr<CGlyphOriginZeroerTransform> t = makeObject<CGlyphOriginZeroerTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
