// The pattern converter: tiling patterns and shadings as visual and gradient
// brushes, and tiling a path does not need switched off.
#include "patternconverter.h"

#include <cmath>

#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Replaces tiling patterns by visual brushes and axial and radial shadings by gradient brushes,
// wherever an equivalent can be had. A path is looked at again once the base class has converted
// its brushes: if one tile already covers it, tiling is switched off on a copy of the brush. The
// four shading options feed the identity hash, which is rebuilt when one of them takes a new
// value. Set-up has to run before an option is set.
constexpr const char* kPlace = "transforms\\patternconverter";
// A path this much smaller than the tile may stick out of it by rounding.
constexpr double kSmallPathRatio = 30.0;
// An absolute tolerance in the brush's own units, applied to each of x, y, width and height.
constexpr double kOverhang = 0.001;

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// Gives an empty rectangle zero area, so that its width and height are never multiplied.
double area(const RectTmpl<double>& r) { return r.isEmpty() ? 0 : r.width * r.height; }

class CPatternConverterTransform : public CTransformCommon<IPatternConverterTransform> {
    using Base = CTransformCommon<IPatternConverterTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        changesShadings = true;
        // The shading code ignores the state and the tiling code replaces it by a fresh one, so a
        // converted brush does not depend on where it is used.
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        // Hashes the default options, so the identity is complete before any setter is called.
        optionsChanged();
    }

    void setConvertAxialShadings(bool on) override { store(convertAxial, on); }
    void setAxialShadingStops(uint32_t stops) override { store(axialStops, stops); }
    void setConvertRadialShadings(bool on) override { store(convertRadial, on); }
    void setRadialShadingStops(uint32_t stops) override { store(radialStops, stops); }

    void transformTilingPatternBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMTilingPatternBrush>& brush,
                                     const CTransformState&) override {
        poll(kPlace);
        // The cell's content is walked on its own: it is the same in every placement.
        shared_ptr<IDOMBrush> result;
        // The base class goes first, so the visual brush is made from a cell whose content has
        // already been converted.
        Base::transformTilingPatternBrush(result, brush, CTransformState());
        out = result;
        // The result is tested, not the input, since the base class may return another kind of
        // brush or null. If no visual brush can be made, the walked brush stays in out.
        if (shared_ptr<IDOMTilingPatternBrush> tiling = objectCast<IDOMTilingPatternBrush>(result)) {
            if (shared_ptr<IDOMVisualBrush> visual = tiling->getEquivalentVisualBrush(classFactory)) out = visual;
        }
    }

    void transformShadingPatternBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMShadingPatternBrush>& brush,
                                      const CTransformState&) override {
        poll(kPlace);
        if (!brush) fail(KPL_ERR_UNDEFINED);
        // The original is the answer unless a replacement is found: a switched-off option, another
        // shading type or a conversion that yields null all leave it in place.
        out = brush;
        shared_ptr<IDOMBrush> replacement;
        switch (brush->getBrushType()) {
            case eDOMShadingPatternType2Brush:
                if (!convertAxial) return;
                // The type tag and the class must agree. A tag without the matching interface is
                // an error, not a brush to pass over.
                if (auto axial = objectCast<IDOMShadingPatternType2Brush>(brush))
                    replacement = axial->getEquivalentLinearGradientBrush(classFactory, axialStops);
                else
                    fail(KPL_ERR_UNDEFINED);
                break;
            case eDOMShadingPatternType3Brush:
                if (!convertRadial) return;
                if (auto radial = objectCast<IDOMShadingPatternType3Brush>(brush))
                    replacement = radial->getEquivalentRadialGradientBrush(classFactory, radialStops);
                else
                    fail(KPL_ERR_UNDEFINED);
                break;
            default: return;
        }
        if (replacement) out = replacement;
    }

    void transformPathNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMPathNode>& path, bool* changed,
                           const CTransformState& state) override {
        poll(kPlace);
        shared_ptr<IDOMNode> result;
        // Runs first because it is what turns a tiling fill into the visual brush examined below.
        Base::transformPathNode(result, path, changed, state);
        out = result;
        // Only paths that the base class changed go further; an untouched path keeps its fill,
        // tiled or not.
        if (!*changed) return;
        shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(result);
        if (!p || result->getNodeType() != eDOMPathNode) return;
        const shared_ptr<IDOMBrush> fill = p->getFill();
        if (!fill || fill->getBrushType() != eDOMVisualBrush) return;
        shared_ptr<IDOMVisualBrush> visual = objectCast<IDOMVisualBrush>(fill);
        const shared_ptr<IDOMPathGeometry> geometry = p->getGeometry();
        if (!visual || visual->getTileMode() == eDOMTileNone || !geometry) return;
        if (!oneTileCovers(*geometry, *visual)) return;

        // The fill may be shared with other paths that do need the tiling, so the mode is changed
        // on a copy.
        shared_ptr<IDOMVisualBrush> untiled = cloneAs<IDOMVisualBrush>(visual, classFactory);
        if (!untiled) fail(KPL_ERR_UNDEFINED);
        untiled->setTileMode(eDOMTileNone);
        p->setFill(untiled);
        out = p;
    }

private:
    // Whether the path, in the brush's own space, lies within its viewport
    // (up to rounding for paths much smaller than the tile).
    static bool oneTileCovers(const IDOMPathGeometry& geometry, const IDOMVisualBrush& brush) {
        RectTmpl<double> bounds;
        geometry.getBounds(bounds, true);
        // The brush transform leads from brush space to the path's space, so its inverse brings
        // the bounds to the viewport. With a brush scaled by 2, bounds from 0 to 100 become 0 to
        // 50 and fit a viewport from 0 to 60. A transform without an inverse gives no answer, and
        // the tiling stays.
        CTransformMatrix<double> inverse = brush.getBrushTransform();
        if (!inverse.invert()) return false;
        inverse.transformRect(bounds);
        const RectTmpl<double>& viewport = brush.getViewport();
        RectTmpl<double> u = viewport;
        // The union equals the viewport exactly when the bounds add nothing to it, which is the
        // test for lying inside.
        u.unionRect(bounds);
        if (u == viewport) return true;
        // The tolerance is only for small paths. A 100 by 100 tile has area 10000: a 10 by 10 path
        // needs more than 3000 and qualifies, while a 20 by 20 path needs more than 12000 and has
        // to lie fully inside.
        if (!(area(viewport) > kSmallPathRatio * area(bounds))) return false;
        // An overhang on the left shows in both x and width. One of 0.0008 on the left alone
        // passes, but 0.0008 on each side widens the union by 0.0016 and is refused.
        return std::fabs(u.x - viewport.x) <= kOverhang && std::fabs(u.y - viewport.y) <= kOverhang &&
               std::fabs(u.width - viewport.width) <= kOverhang && std::fabs(u.height - viewport.height) <= kOverhang;
    }

    // The common path of the four setters. A value equal to the present one returns early and
    // leaves the hash alone.
    template <class T>
    void store(T& field, T value) {
        if (!initialised) fail(KPL_ERR_PANIC);
        if (field == value) return;
        field = value;
        optionsChanged();
    }

    void optionsChanged() {
        uint64_t h = 0;
        // The 26 is the length of the name without its terminator; the two must change together.
        hashData64("IPatternConverterTransform", 26, &h);
        // The switches are hashed as one byte of 0 or 1, so the hash does not rest on how a bool
        // is stored.
        const uint8_t axial = convertAxial ? 1 : 0, radial = convertRadial ? 1 : 0;
        hashData64(&axial, 1, &h);
        hashData64(&axialStops, sizeof axialStops, &h);
        // Each option has a fixed place in the sequence, so axial off with radial on is hashed as
        // different input from the reverse.
        hashData64(&radial, 1, &h);
        hashData64(&radialStops, sizeof radialStops, &h);
        identitySeed = h;
        updateIdentityHash();
    }

    bool convertAxial = true;
    uint32_t axialStops = 255;
    bool convertRadial = true;
    uint32_t radialStops = 255;
};

}  // namespace

shared_ptr<IPatternConverterTransform> IPatternConverterTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                          const shared_ptr<IAbort>& abort) {
    shared_ptr<CPatternConverterTransform> t = makeObject<CPatternConverterTransform>();
    // The options can be set only after this call, as each setter checks for it.
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
