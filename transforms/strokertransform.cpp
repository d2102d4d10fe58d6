// The stroker transform: strokes an output cannot draw become filled
// outlines.
#include "strokertransform.h"

#include <cmath>

#include "domstroker.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\strokertransform";
constexpr float kDefaultResolution = 300.0f;

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// Walks the tree through the base and then looks at each resulting path: converts decides from the
// options whether its stroke has to go, and transform replaces that stroke by a filled outline.
// Every option change ends in optionsChanged, so the identity hash follows the settings. Most
// setters and both presets require setUp to have run.
class CStrokerTransform : public CTransformCommon<IStrokerTransform> {
    using Base = CTransformCommon<IStrokerTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        // Results depend on the linear part of the matrix (the device size of
        // miters and the flattening), not on where the path sits.
        stateInCacheKey = true;
        dependsOnScale = true;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnTranslation = false;
        dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        options = COptions();
        optionsChanged();
    }

    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& parentState) override {
        bool ignored = false;
        // Callers may pass no flag. Pointing at a local lets the rest write through it without
        // testing.
        if (!changed) changed = &ignored;
        poll(kPlace);
        *changed = false;
        shared_ptr<IDOMNode> result;
        // The base runs first, so the stroke is judged on the node it returns. Each early return
        // below leaves that node in out, and the flag as the base set it.
        Base::transform(result, node, changed, walkChildren, parentState);
        out = result;
        shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(result);
        // The cast is tested first, so the node type is not asked of a null result.
        if (!path || result->getNodeType() != eDOMPathNode) return;
        const shared_ptr<IDOMBrush> strokeBrush = path->getStroke();
        const shared_ptr<IDOMPathGeometry> geometry = path->getGeometry();
        if (!strokeBrush || !geometry) return;

        // The path's own matrix applies first and then the parent's, which gives the device space
        // in DOM units.
        CTransformMatrix<double> device =
            CTransformMatrix<double>::product(path->getTransform(), parentState.transform);
        // From units of 1/96 inch to pixels: 300 dpi gives a factor of 3.125.
        const double scale = double(options.resolution) / 96.0;
        for (int i = 0; i < 6; ++i) device[i] *= scale;
        if (!converts(path, strokeBrush, geometry, device)) return;

        shared_ptr<IDOMNode> container;
        shared_ptr<IDOMPathNode> target = path;
        // A path that also has a fill is split into a container with two children, and the second,
        // which has the stroke, is the one converted. Turning the path itself into an outline
        // would lose its fill.
        if (path->getFill()) {
            container = path->splitFillAndStroke(classFactory);
            shared_ptr<IDOMNode> first = container ? container->getFirstChild() : nullptr;
            shared_ptr<IDOMNode> second = first ? first->getNextSibling() : nullptr;
            target = second && second->getNodeType() == eDOMPathNode ? objectCast<IDOMPathNode>(second) : nullptr;
            if (!first || !target) fail(KPL_ERR_UNDEFINED);
        }
        // The pen settings are read from the target here, before its stroke is removed. The
        // geometry is the one fetched before the split.
        shared_ptr<IDOMPathGeometry> outline;
        if (!generateStrokeGeometry(outline, geometry, device, target->getStrokeThickness(),
                                    target->getStrokeMiterLimit(), target->getMiterStyle(),
                                    target->getStrokeDashOffset(), target->getStrokeDashArray(),
                                    target->getStrokeLineJoin(), target->getStrokeStartLineCap(),
                                    target->getStrokeEndLineCap(), target->getStrokeDashCap(), classFactory) ||
            !outline)
            fail(KPL_ERR_UNDEFINED);
        // The stroke's brush now paints the outline as a fill. The stroke has to be cleared with
        // it, or the outline would itself be stroked.
        target->setFill(strokeBrush);
        target->setStroke(nullptr);
        target->setGeometry(outline);
        *changed = true;
        // After a split the container takes the node's place, holding both the fill and the new
        // outline.
        out = container ? container : shared_ptr<IDOMNode>(path);
    }

    void setResolution(float dpi) override {
        requireInitialised();
        // The negated comparison refuses NaN along with negative values. A NaN in the field would
        // compare unequal to everything in store.
        if (!(dpi >= 0)) fail(KPL_ERR_BAD_ARGUMENTS);
        store(options.resolution, dpi);
    }
    // Starts from default options, so earlier settings are discarded, including the resolution,
    // which goes back to 300. Call a preset first and adjust single options after it.
    void setMiterLimitPreset() override {
        requireInitialised();
        COptions o;
        o.strokeAll = false;
        o.miterLimitModes[1] = true;
        replaceOptions(o);
    }
    // Replaces all options in the same way as setMiterLimitPreset. With strokeAll off, a stroke is
    // converted when at least one of the listed features applies to it.
    void setSimpleStrokerPreset() override {
        requireInitialised();
        COptions o;
        o.strokeAll = false;
        o.miterLimitModes[0] = true;
        o.lineCaps[eDOMLineCapTriangle] = true;
        o.dashCaps[eDOMLineCapTriangle] = true;
        o.unequalLineCaps = true;
        o.unequalDashCaps = true;
        o.unstrokedSegments = true;
        o.untiledImageBrushes = true;
        replaceOptions(o);
    }
    // While this is on, which is the default, converts returns true at once and the finer options
    // have no effect.
    void setStrokeAll(bool on) override { storeFlag(options.strokeAll, on); }
    void setStrokeDashed(bool on) override { storeFlag(options.strokeDashed, on); }
    void setStrokeUntiledImageBrushes(bool on) override { storeFlag(options.untiledImageBrushes, on); }
    void setStrokeMiterLimitMode(int32_t mode, bool on) override {
        requireInitialised();
        // The range is checked before the value is used as an index; the array has two entries.
        if (mode < 0 || mode > 1) fail(KPL_ERR_BAD_ARGUMENTS);
        store(options.miterLimitModes[mode], on);
    }
    void setMiterThreshold(float pixels) override {
        requireInitialised();
        // 0 is accepted and switches off the size test in miterTest.
        if (!(pixels >= 0)) fail(KPL_ERR_BAD_ARGUMENTS);
        store(options.miterThreshold, pixels);
    }
    void setStrokeLineCap(int32_t cap, bool on) override {
        requireInitialised();
        if (cap < 0 || cap > 3) fail(KPL_ERR_BAD_ARGUMENTS);
        store(options.lineCaps[cap], on);
    }
    void setStrokeDashCap(int32_t cap, bool on) override {
        requireInitialised();
        if (cap < 0 || cap > 3) fail(KPL_ERR_BAD_ARGUMENTS);
        store(options.dashCaps[cap], on);
    }
    void setStrokeUnequalLineCaps(bool on) override { storeFlag(options.unequalLineCaps, on); }
    void setStrokeUnequalDashCaps(bool on) override { storeFlag(options.unequalDashCaps, on); }
    void setStrokeLineJoin(int32_t join, bool on) override {
        requireInitialised();
        if (join < 0 || join > 2) fail(KPL_ERR_BAD_ARGUMENTS);
        store(options.lineJoins[join], on);
    }
    void setStrokeUnstrokedSegments(bool on) override { storeFlag(options.unstrokedSegments, on); }

private:
    // The default values convert every stroke. Both presets build on them, so changing a default
    // here changes the presets too.
    struct COptions {
        float resolution = kDefaultResolution;
        bool strokeAll = true;
        bool strokeDashed = false;
        bool untiledImageBrushes = false;
        bool miterLimitModes[2] = {false, false};
        // In device pixels at the resolution option.
        float miterThreshold = 0;
        bool lineCaps[4] = {false, false, false, false};
        bool dashCaps[4] = {false, false, false, false};
        bool unequalLineCaps = false;
        bool unequalDashCaps = false;
        bool lineJoins[3] = {false, false, false};
        bool unstrokedSegments = false;
    };

    static bool validCap(int32_t cap) { return cap >= 0 && cap <= 3; }

    // One matching reason is enough. The tests on plain values come first, and those that look
    // into the brush, the geometry and the miters come last.
    bool converts(const shared_ptr<IDOMPathNode>& node, const shared_ptr<IDOMBrush>& brush,
                  const shared_ptr<IDOMPathGeometry>& geometry, const CTransformMatrix<double>& device) const {
        const COptions& o = options;
        const IDOMPathNode& path = *node;
        const int32_t join = path.getStrokeLineJoin();
        const int32_t startCap = path.getStrokeStartLineCap();
        const int32_t endCap = path.getStrokeEndLineCap();
        const int32_t dashCap = path.getStrokeDashCap();
        const bool dashed = path.isDashed();
        if (o.strokeAll) return true;
        // Values the node refuses cannot be met here; should one be, it indexes nothing.
        if ((validCap(startCap) && o.lineCaps[startCap]) || (validCap(endCap) && o.lineCaps[endCap])) return true;
        if (dashed && o.strokeDashed) return true;
        // The dash cap counts for dashed strokes alone, since an undashed line does not show it.
        if (dashed && validCap(dashCap) && o.dashCaps[dashCap]) return true;
        if (o.unequalLineCaps && startCap != endCap) return true;
        // The dash cap has to equal both line caps. Start 0, end 0 and dash 2 convert; 0, 0 and 0
        // do not.
        if (dashed && o.unequalDashCaps && (dashCap != startCap || dashCap != endCap)) return true;
        if (join >= 0 && join <= 2 && o.lineJoins[join]) return true;
        if (o.untiledImageBrushes && untiledImageOrVisual(brush)) return true;
        if (o.unstrokedSegments && geometryHasUnstrokedSegments(geometry)) return true;
        return miterTest(node, device);
    }

    // A visual brush counts whatever its tiling, an image brush when it is untiled, and any other
    // type not at all.
    static bool untiledImageOrVisual(const shared_ptr<IDOMBrush>& brush) {
        switch (brush->getBrushType()) {
            case eDOMVisualBrush: return true;
            case eDOMImageBrush: {
                shared_ptr<IDOMImageBrush> image = objectCast<IDOMImageBrush>(brush);
                return image && image->getTileMode() == eDOMTileNone;
            }
            default: return false;
        }
    }

    bool miterTest(const shared_ptr<IDOMPathNode>& node, const CTransformMatrix<double>& device) const {
        const IDOMPathNode& path = *node;
        const int32_t mode = path.getMiterStyle();
        const double thickness = path.getStrokeThickness();
        // The mode's range is tested before it indexes miterLimitModes. A thickness of zero or
        // less, or NaN, has no miter to judge.
        if (path.getStrokeLineJoin() != eDOMLineJoinMiter || mode < 0 || mode > 1 || !options.miterLimitModes[mode] ||
            !(thickness > 0))
            return false;
        if (options.miterThreshold > 0) {
            // The largest a miter can be on the device, along the two axes and the diagonal.
            const double s = thickness * path.getStrokeMiterLimit() * 0.5;
            const double a = device.xx, b = device.xy, c = device.yx, d = device.yy;
            // For thickness 2 and miter limit 10, s is 10. At a plain scale of 3.125 all three
            // lengths come to about 31.25 pixels, so a threshold of 40 ends the test with false
            // and one of 30 lets it go on.
            const double lx = std::hypot(a * s, b * s);
            const double ly = std::hypot(c * s, d * s);
            const double ld = std::hypot(0.707107 * s * (a + c), 0.707107 * s * (b + d));
            const double t = options.miterThreshold;
            if (!(lx > t) && !(ly > t) && !(ld > t)) return false;
        }
        // The size estimate can rule a path out but cannot confirm it. Whether the limit really
        // affects one of its joins is decided here.
        return pathNodeAffectedByMiterLimit(node, classFactory);
    }

    void requireInitialised() const {
        if (!initialised) fail(KPL_ERR_PANIC);
    }
    template <class T>
    void store(T& field, T value) {
        // An equal value leaves the hash alone, so setting an option to what it already is does
        // not change the transform's identity.
        if (field == value) return;
        field = value;
        optionsChanged();
    }
    void storeFlag(bool& field, bool on) {
        requireInitialised();
        store(field, on);
    }
    // Assigns the whole set and hashes once, instead of once for each option.
    void replaceOptions(const COptions& o) {
        options = o;
        optionsChanged();
    }

    // The options hash: the interface name, then every option in table order.
    void optionsChanged() {
        uint64_t h = 0;
        hashData64("IStrokerTransform", 17, &h);
        const COptions& o = options;
        // Each flag goes in as one byte of 0 or 1. Hashing the struct as a block would take in its
        // padding bytes, whose values are not defined, and equal options could then hash
        // differently.
        auto flag = [&](bool v) {
            const uint8_t b = v ? 1 : 0;
            hashData64(&b, 1, &h);
        };
        hashData64(&o.resolution, sizeof o.resolution, &h);
        flag(o.strokeAll);
        flag(o.strokeDashed);
        flag(o.untiledImageBrushes);
        for (bool v : o.miterLimitModes) flag(v);
        hashData64(&o.miterThreshold, sizeof o.miterThreshold, &h);
        for (bool v : o.lineCaps) flag(v);
        for (bool v : o.dashCaps) flag(v);
        flag(o.unequalLineCaps);
        flag(o.unequalDashCaps);
        for (bool v : o.lineJoins) flag(v);
        flag(o.unstrokedSegments);
        // The new seed must be stored before updateIdentityHash is called. An option added to
        // COptions has to be hashed above as well, or results made under its other value could be
        // reused.
        identitySeed = h;
        updateIdentityHash();
    }

    COptions options;
};

}  // namespace

// The object is made first and set up second. If setUp fails, no transform reaches the caller.
shared_ptr<IStrokerTransform> IStrokerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                        const shared_ptr<IAbort>& abort) {
    shared_ptr<CStrokerTransform> t = makeObject<CStrokerTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
