// Function-based, axial and radial shading brushes; their resampling into
// other colour spaces and their equivalent gradients.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "domgroup.h"
#include "dompath.h"
#include "domshadingimpl.h"

namespace KPL {

using namespace paint;
using namespace shading;

namespace shading {

// Never returns null: a missing colour, a failed clone or a copy of the wrong type raises an
// error.
shared_ptr<IDOMColor> cloneColour(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour) {
    shared_ptr<IKPLObject> copy;
    if (!colour || !colour->clone(copy, factory) || !copy) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMColor> result = objectCast<IDOMColor>(std::move(copy));
    if (!result) fail(KPL_ERR_UNDEFINED, __LINE__);
    return result;
}

shared_ptr<IDOMColor> convertedBackground(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& background,
                                          const shared_ptr<IDOMColorSpace>& target, uint32_t intent, uint32_t flags) {
    // A background is optional, so null is passed on and is no error.
    if (!background) return background;
    shared_ptr<IDOMColor> copy = cloneColour(factory, background);
    // The copy is converted and not the original, which other holders may share. Note the order of
    // the arguments: flags come before intent here, the other way round from this function's own
    // parameters.
    copy->convertToColorSpace(target, flags, intent, factory);
    return copy;
}

// A space that reports no range for a component is taken to run from 0 to 1. The index is narrowed
// to 8 bits, so it must stay below 256.
void componentRange(const IDOMColorSpace& space, uint32_t component, float& minimum, float& maximum) {
    if (!space.getComponentRange(uint8_t(component), minimum, maximum)) {
        minimum = 0.0f;
        maximum = 1.0f;
    }
}

// Mixes the object's own hash into the running state. On false, for null or an object that gives
// no hash, the state is unchanged.
bool hashObject(IRCObject* object, uint64_t& state) {
    uint64_t h = 0;
    if (!object || !tryHashOf(object, h)) return false;
    hashPod(h, state);
    return true;
}

}  // namespace shading

namespace {

// Evaluates f at one input into a buffer of at least `n` values (outputs the
// function does not give stay 0).
class CEvaluator {
public:
    CEvaluator(const IDOMFunction& f, uint32_t n) : m_f(f), m_out(std::max<uint32_t>(f.getNumOutputs(), n), 0.0f) {}
    const float* operator()(const float* in) {
        // Cleared for each call; otherwise an output that the function leaves out would keep its
        // value from the previous input.
        std::fill(m_out.begin(), m_out.end(), 0.0f);
        m_f.evaluate(in, m_out.data());
        // The buffer is reused, so the values must be read or copied before the next call. The
        // function is held by reference and must outlive the evaluator.
        return m_out.data();
    }

private:
    const IDOMFunction& m_f;
    std::vector<float> m_out;
};

// The record of a sampled function over the target's ranges.
IDOMSampledFunction::Data sampledRecord(const IDOMColorSpace& target, uint32_t inputs, uint8_t bits) {
    // The caller still has to add the domain and the samples; the rest is filled here.
    IDOMSampledFunction::Data r;
    r.numInputs = inputs;
    r.numOutputs = target.getNumComponents();
    for (uint32_t k = 0; k < r.numOutputs; ++k) {
        float lo = 0, hi = 1;
        componentRange(target, k, lo, hi);
        // Limits are stored in pairs, the minimum of component k at 2k and its maximum at 2k + 1.
        // The resampling functions index them that way.
        r.range.push_back(lo);
        r.range.push_back(hi);
    }
    // Decoding over the same ranges lets the full width of a sample cover a component: with limits
    // -128 and 127, sample 0 means -128 and the greatest sample means 127.
    r.decode = r.range;
    for (uint32_t i = 0; i < inputs; ++i) {
        r.size.push_back(256);
        r.encode.push_back(0.0f);
        // With 256 samples per input the encoded positions run from 0 to 255, so this must change
        // together with the size.
        r.encode.push_back(255.0f);
    }
    r.bitsPerSample = bits;
    return r;
}

// (c - min) / (max - min) clamped to 0 to 1; NaN gives 0.
double unitFraction(double c, float lo, float hi) {
    // With limits -100 and 100 a value of 0 gives 0.5. The difference is taken in double to keep
    // precision.
    const double v = (c - lo) / (double(hi) - lo);
    // Written as a negated test so that NaN ends here too, as when the value and both limits are
    // equal and the division is 0 by 0.
    if (!(v > 0.0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

// Wraps creation so that callers get a function or an error, not null.
shared_ptr<IDOMFunction> makeSampled(IKPLClassFactory* factory, const IDOMSampledFunction::Data& record) {
    shared_ptr<IDOMFunction> f = createInstance<IDOMSampledFunction>(factory, &record);
    if (!f) fail(KPL_ERR_UNDEFINED, __LINE__);
    return f;
}

// Accepts up to 32 components. The resampling functions call it before they allocate their
// buffers.
void checkSourceComponents(const IDOMColorSpace& space) {
    if (space.getNumComponents() > 32)
        domFail(KPL_ERR_BAD_COLOR_SPACE, kBrushPlace, __LINE__,
                "Invalid number of color components in shading function color space");
}

// --- Types 1 to 3 ------------------------------------------------------------------------------

// The kinds with a required function. Texts name the kind.
struct CKindTexts {
    // Hashed first, so that brushes of different kinds start from different states. Changing the
    // text changes the hashes of that kind.
    const char* tag;
    const char* noColorSpace;
    const char* noFunction;
    // Also used when the colour space is missing altogether, see checkedSpaceType.
    const char* indexed;
};

template <class I, class C>
class CDOMFunctionShading : public CDOMShadingBase<I> {
public:
    using Data = typename I::Data;
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) { return makeObject<C>(); }
    CClassID getClassID() const override { return C::classID(); }
    int32_t getBrushType() const override { return C::kBrushType; }

    // Copied unchecked: the getters report what is missing or wrong.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        CKPLLock lock(this->m_lock);
        this->m_data = *r;
        // Changes to the data are followed by changed(), which lets the kinds with a cached
        // gradient drop it.
        this->changed();
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(this->m_lock);
        out.reset();
        if (!factory || !factory->createInstance(out, C::classID(), &this->m_data) || !out) return false;
        // Comes last: filling the new brush from the record runs init, and its call of changed()
        // would empty a cache handed over earlier.
        static_cast<const C*>(this)->handOverCache(out.get());
        return true;
    }

    void setFunction(const shared_ptr<IDOMFunction>& function) override {
        // Null is refused here though init lets it through, so a missing function can only come
        // from the record.
        if (!function) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(this->m_lock);
        this->m_data.function = function;
        this->changed();
    }
    shared_ptr<IDOMFunction> getFunction() const override {
        CKPLLock lock(this->m_lock);
        if (!this->m_data.function) fail(KPL_ERR_BAD_BRUSH, __LINE__, C::kTexts.noFunction);
        return this->m_data.function;
    }
    // Replaces nothing, in spite of the name: it raises an error if the space is missing or
    // indexed and otherwise leaves the brush as it is.
    void resolveIndexedColorSpace(IKPLClassFactory*) override { (void)checkedSpaceType(); }
    int32_t getColorSpaceType() const override { return checkedSpaceType(); }

    // Moves the brush to another colour space by resampling its function, so that the function's
    // outputs become components of the target. The new function keeps the domain of the old one,
    // and the brush's own domain stays valid.
    void convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                           uint32_t flags) override {
        if (!factory || !isConversionTarget(target.get())) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(this->m_lock);
        Data& d = this->m_data;
        const bool complete = d.function && d.colorSpace;
        // Type 2 reports an incomplete brush before the background is converted, the other kinds
        // after it. This decides which error is raised when both steps would fail.
        if (C::kBrushType == eDOMShadingPatternType2Brush && !complete) fail(KPL_ERR_BAD_BRUSH, __LINE__);
        shared_ptr<IDOMColor> background = convertedBackground(factory, d.background, target, intent, flags);
        if (!complete)
            fail(KPL_ERR_BAD_BRUSH, __LINE__,
                 C::kBrushType == eDOMShadingPatternType1Brush ? "Type 1 shading pattern missing function and/or color space"
                                                                : nullptr);
        shared_ptr<IDOMFunction> function =
            C::kBrushType == eDOMShadingPatternType1Brush
                ? resampleShadingFunction2D(factory, d.function, d.colorSpace, target, intent, flags)
                : resampleShadingFunction1D(factory, d.function, d.colorSpace, target, intent, flags);
        // Stored once everything has succeeded. An error raised above leaves function, colour
        // space and background as they were, still matching one another.
        d.background = background;
        d.function = function;
        d.colorSpace = target;
        this->changed();
    }

    // Tag, opacity, type, box, anti-alias, colour space and background; the
    // kinds add the rest. Computed afresh every time.
    bool computeHash(uint64_t& hash) override {
        // On false the value in hash is only partly built and must not be used.
        CKPLLock lock(this->m_lock);
        const Data& d = this->m_data;
        hash = 0;
        hashText(C::kTexts.tag, hash);
        hashPod(d.opacity, hash);
        // Type 1 hashes its type as 32 bits, the others at the width of the field. The cast is
        // part of the hash value.
        if (C::kBrushType == eDOMShadingPatternType1Brush)
            hashPod(uint32_t(d.shadingType), hash);
        else
            hashPod(d.shadingType, hash);
        // The flag goes in before the box, and the box just when it is used, so limits left over
        // in an unused box do not tell two brushes apart.
        hashPod(d.hasBoundingBox, hash);
        if (d.hasBoundingBox) {
            hashPod(d.boundingBox.top, hash);
            hashPod(d.boundingBox.left, hash);
            hashPod(d.boundingBox.bottom, hash);
            hashPod(d.boundingBox.right, hash);
        }
        hashPod(d.antiAlias, hash);
        // The colour space is required: without one there is no hash. A missing background adds
        // nothing.
        if (!hashObject(d.colorSpace.get(), hash)) return false;
        if (d.background && !hashObject(d.background.get(), hash)) return false;
        hashMatrix(d.transform, &hash);
        return static_cast<const C*>(this)->hashKind(hash);
    }

protected:
    const char* noColorSpaceText() const override { return C::kTexts.noColorSpace; }

    // Indexed spaces are refused because a function gives continuous values, and those in between
    // two indices name no colour in between. The lock may already be held by this thread.
    int32_t checkedSpaceType() const {
        CKPLLock lock(this->m_lock);
        if (!this->m_data.colorSpace || isIndexed(this->m_data.colorSpace.get()))
            fail(KPL_ERR_BAD_BRUSH, __LINE__, C::kTexts.indexed);
        return this->m_data.colorSpace->getColorSpaceType();
    }
    // False when no function is set, which makes the whole hash fail.
    bool hashFunction(uint64_t& hash) const { return hashObject(this->m_data.function.get(), hash); }
};

class CDOMShadingPatternType1Brush
    : public CDOMFunctionShading<IDOMShadingPatternType1Brush, CDOMShadingPatternType1Brush> {
public:
    static constexpr int32_t kBrushType = eDOMShadingPatternType1Brush;
    static constexpr CKindTexts kTexts{"Type1ShadingPattern", "Type 1 shading brush has no color space",
                                       "Type 1 shading brush has no function",
                                       "Type 1 shading brush uses indexed color space"};
    static const CClassID& classID() { return DOMClassID::CDOMShadingPatternType1Brush; }

    // Stored as two pairs, x first and then y, the order in which hashKind hashes them.
    void setDomain(float x0, float x1, float y0, float y1) override {
        CKPLLock lock(m_lock);
        m_data.domain[0] = x0;
        m_data.domain[1] = x1;
        m_data.domain[2] = y0;
        m_data.domain[3] = y1;
    }
    const Domain& getDomain() const override {
        { CKPLLock lock(m_lock); }
        return m_data.domain;
    }
    void setMatrix(const CDOMBrushMatrix& m) override {
        CKPLLock lock(m_lock);
        m_data.matrix = m;
    }
    const CDOMBrushMatrix& getMatrix() const override {
        { CKPLLock lock(m_lock); }
        return m_data.matrix;
    }

    // Type 1 has no equivalent gradient and so nothing to hand over; clone calls this for all
    // kinds.
    void handOverCache(IKPLObject*) const {}
    bool hashKind(uint64_t& hash) const {
        // The size is that of the whole array, so the member must stay an array: for a pointer
        // this would hash one pointer's worth of bytes.
        hashData64(m_data.domain, uint32_t(sizeof m_data.domain), &hash);
        if (!hashFunction(hash)) return false;
        hashMatrix(m_data.matrix, &hash);
        return true;
    }
};

// Types 2 and 3 keep the equivalent gradient last built, with its step count.
template <class I, class C>
class CDOMCachingShading : public CDOMFunctionShading<I, C> {
public:
    // The gradient's stops are taken between these two values, so the cached one is dropped. The
    // same holds for the extend flags below, which decide how the ends are stopped.
    void setDomain(float t0, float t1) override {
        CKPLLock lock(this->m_lock);
        this->m_data.t0 = t0;
        this->m_data.t1 = t1;
        this->changed();
    }
    void getDomain(float& t0, float& t1) const override {
        CKPLLock lock(this->m_lock);
        t0 = this->m_data.t0;
        t1 = this->m_data.t1;
    }
    void setExtend(bool start, bool end) override {
        CKPLLock lock(this->m_lock);
        this->m_data.extendStart = start;
        this->m_data.extendEnd = end;
        this->changed();
    }
    void getExtend(bool& start, bool& end) const override {
        CKPLLock lock(this->m_lock);
        start = this->m_data.extendStart;
        end = this->m_data.extendEnd;
    }
    // The clone starts with the same cached gradient.
    void handOverCache(IKPLObject* copy) const {
        // The gradient object itself is shared and not duplicated. clone calls this with the lock
        // of the source held.
        if (auto* c = dynamic_cast<CDOMCachingShading*>(copy)) {
            c->m_equivalent = m_equivalent;
            c->m_equivalentSteps = m_equivalentSteps;
        }
    }

protected:
    // Step count and gradient are cleared together, since cached() reads them as a pair.
    void changed() override {
        m_equivalent.reset();
        m_equivalentSteps = 0;
    }
    // Under the lock: the cached gradient when it has at least `steps`
    // samples, else null with the cache emptied.
    shared_ptr<IDOMBrush> cached(uint32_t steps) {
        // A gradient kept for 256 steps also serves a request for 100, but a request for 300
        // builds a new one. The kept object itself is returned, so a caller who alters it alters
        // the cache.
        if (m_equivalent && m_equivalentSteps >= steps) return m_equivalent;
        changed();
        return shared_ptr<IDOMBrush>();
    }
    // Fills the gradient's stops and keeps it as the equivalent.
    shared_ptr<IDOMBrush> finish(IKPLClassFactory* factory, const shared_ptr<IDOMGradientBrush>& gradient,
                                 uint32_t steps) {
        const typename I::Data& d = this->m_data;
        // Set before the box is dealt with: clippedToBox takes the transform off the gradient
        // again and keeps the opacity.
        gradient->setBrushTransform(d.transform);
        gradient->setOpacity(d.opacity);
        addShadingFunctionStops(factory, gradient, this->getFunction(), d.t0, d.t1, this->getColorSpace(), steps,
                                d.extendStart, d.extendEnd);
        m_equivalent = d.hasBoundingBox ? clippedToBox(factory, gradient, d) : gradient;
        // Records the steps asked for, which may differ from the number of stops used, as
        // addShadingFunctionStops can choose another count. Repeated requests for the same steps
        // therefore find the cache.
        m_equivalentSteps = steps;
        return m_equivalent;
    }
    // The shading clipped to its box: a visual brush over the box (in single
    // precision) whose visual root holds the box filled with the gradient and
    // clipped to it; the gradient keeps the opacity, the visual brush takes
    // the shading's transform. An empty or unusable box paints nothing.
    static shared_ptr<IDOMBrush> clippedToBox(IKPLClassFactory* factory, const shared_ptr<IDOMGradientBrush>& gradient,
                                              const CDOMShadingData& d) {
        const CDOMBrushBox& b = d.boundingBox;
        // The corners may come in either order: a left of 100 and a right of 20 give x 20 and
        // width 80.
        const RectTmpl<double> box(float(std::min(b.left, b.right)), float(std::min(b.top, b.bottom)),
                                   float(std::fabs(b.right - b.left)), float(std::fabs(b.bottom - b.top)));
        // Tested after the conversion to float, which can turn a large finite limit into infinity.
        const bool usable = std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) &&
                            std::isfinite(box.height) && box.width > 0 && box.height > 0;
        // The visual brush carries the transform; left on the gradient as well, it would be
        // applied twice.
        gradient->setBrushTransform(CDOMBrushMatrix());
        shared_ptr<IDOMNode> root = tiles::visualRoot(factory);
        // Stays this unit square when the box is unusable. The visual root is then empty, so the
        // brush is valid but has nothing to paint.
        RectTmpl<double> area(0, 0, 1, 1);
        if (usable) {
            area = box;
            shared_ptr<IDOMPathGeometry> rect = IDOMPathGeometry::createFromRect(factory, box, true, {});
            // The same rectangle is both the shape that is filled and the clip.
            shared_ptr<IDOMPathNode> node = IDOMPathNode::createFilled(factory, rect, gradient, {}, rect, 1.0f, 1, 0);
            if (!node) fail(KPL_ERR_DOM_CREATE, __LINE__);
            node->setCompleted();
            root->appendChild(node);
        }
        // Completed after its child has been added, as nothing may be added to a completed node.
        root->setCompleted();
        // Viewing area and painted area are the same, so the content keeps its size and place. The
        // opacity is 1 because the gradient already has it: 0.5 on both would give 0.25.
        return IDOMVisualBrush::create(factory, root, area, area, d.transform, 1.0f, eDOMTileNone);
    }
    // The part of the hash that types 2 and 3 share. It follows their geometry, and the order of
    // the steps is part of the value.
    bool hashTail(uint64_t& hash) const {
        const typename I::Data& d = this->m_data;
        const float domain[2] = {d.t0, d.t1};
        hashData64(domain, uint32_t(sizeof domain), &hash);
        if (!this->hashFunction(hash)) return false;
        hashPod(d.extendStart, hash);
        hashPod(d.extendEnd, hash);
        return true;
    }

    shared_ptr<IDOMBrush> m_equivalent;
    uint32_t m_equivalentSteps = 0;
};

class CDOMShadingPatternType2Brush
    : public CDOMCachingShading<IDOMShadingPatternType2Brush, CDOMShadingPatternType2Brush> {
public:
    static constexpr int32_t kBrushType = eDOMShadingPatternType2Brush;
    static constexpr CKindTexts kTexts{"Type2ShadingPattern", "Type 2 shading pattern has no color space",
                                       "Type 2 shading pattern has no function",
                                       "Type 2 shading brush uses indexed color space"};
    static const CClassID& classID() { return DOMClassID::CDOMShadingPatternType2Brush; }

    void setStartPoint(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.startPoint = p;
        changed();
    }
    const PointTmpl<double>& getStartPoint() const override {
        { CKPLLock lock(m_lock); }
        return m_data.startPoint;
    }
    void setEndPoint(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.endPoint = p;
        changed();
    }
    const PointTmpl<double>& getEndPoint() const override {
        { CKPLLock lock(m_lock); }
        return m_data.endPoint;
    }
    shared_ptr<IDOMBrush> getEquivalentLinearGradientBrush(IKPLClassFactory* factory, uint32_t steps) override {
        CKPLLock lock(m_lock);
        // Looked up before the factory is tested, so a kept gradient can be had even with a null
        // factory.
        if (shared_ptr<IDOMBrush> c = cached(steps)) return c;
        if (!factory) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        shared_ptr<IDOMLinearGradientBrush> g = createInstance<IDOMLinearGradientBrush>(factory);
        if (!g) fail(KPL_ERR_DOM_CREATE, __LINE__);
        // Offset 0 of the gradient lies at the start point and belongs to t0; offset 1 lies at the
        // end point and belongs to t1.
        g->setStartPoint(m_data.startPoint);
        g->setEndPoint(m_data.endPoint);
        return finish(factory, g, steps);
    }

    bool hashKind(uint64_t& hash) const {
        hashPod(m_data.startPoint.x, hash);
        hashPod(m_data.startPoint.y, hash);
        hashPod(m_data.endPoint.x, hash);
        hashPod(m_data.endPoint.y, hash);
        return hashTail(hash);
    }
};

class CDOMShadingPatternType3Brush
    : public CDOMCachingShading<IDOMShadingPatternType3Brush, CDOMShadingPatternType3Brush> {
public:
    static constexpr int32_t kBrushType = eDOMShadingPatternType3Brush;
    static constexpr CKindTexts kTexts{"Type3ShadingPattern", "Type 3 shading pattern has no colorspace",
                                       "Type 3 shading pattern has no function",
                                       "Type 3 shading brush uses indexed color space"};
    static const CClassID& classID() { return DOMClassID::CDOMShadingPatternType3Brush; }

    void setStartCenter(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.startCenter = p;
        changed();
    }
    const PointTmpl<double>& getStartCenter() const override {
        { CKPLLock lock(m_lock); }
        return m_data.startCenter;
    }
    // Both radii go through setRadius and radius, so they share the same checks and the same
    // dropping of the cache.
    void setStartRadius(float r) override { setRadius(m_data.startRadius, r); }
    float getStartRadius() const override { return radius(m_data.startRadius); }
    void setEndCenter(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.endCenter = p;
        changed();
    }
    const PointTmpl<double>& getEndCenter() const override {
        { CKPLLock lock(m_lock); }
        return m_data.endCenter;
    }
    void setEndRadius(float r) override { setRadius(m_data.endRadius, r); }
    float getEndRadius() const override { return radius(m_data.endRadius); }

    // Null is a regular answer here and means that no radial gradient can stand for this shading,
    // so callers must be ready for it.
    shared_ptr<IDOMBrush> getEquivalentRadialGradientBrush(IKPLClassFactory* factory, uint32_t steps) override {
        CKPLLock lock(m_lock);
        if (shared_ptr<IDOMBrush> c = cached(steps)) return c;
        if (!factory) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // A gradient's inner circle is a point.
        if (m_data.startRadius != 0.0f) return shared_ptr<IDOMBrush>();
        shared_ptr<IDOMRadialGradientBrush> g = createInstance<IDOMRadialGradientBrush>(factory);
        if (!g) fail(KPL_ERR_DOM_CREATE, __LINE__);
        // The start circle, shrunk to a point, becomes the gradient's origin, and the end circle
        // its outer edge. Equal radii keep that edge a circle.
        g->setGradientOrigin(m_data.startCenter);
        g->setCenter(m_data.endCenter);
        g->setRadiusX(getEndRadius());
        g->setRadiusY(getEndRadius());
        return finish(factory, g, steps);
    }

    bool hashKind(uint64_t& hash) const {
        hashPod(m_data.startCenter.x, hash);
        hashPod(m_data.startCenter.y, hash);
        hashPod(m_data.startRadius, hash);
        hashPod(m_data.endCenter.x, hash);
        hashPod(m_data.endCenter.y, hash);
        hashPod(m_data.endRadius, hash);
        return hashTail(hash);
    }

private:
    void setRadius(float& field, float r) {
        // The negated test refuses NaN as well as negative values.
        if (!(r >= 0.0f)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        field = r;
        changed();
    }
    float radius(const float& field) const {
        CKPLLock lock(m_lock);
        // setRadius lets no negative value in, but init copies a record unchecked, so the getter
        // tests again.
        if (field < 0.0f) fail(KPL_ERR_BAD_BRUSH, __LINE__, "Negative circle radius in Type 3 shading brush");
        return field;
    }
};

// An exponential function of exponent 0 or 1 over [t0, t1] whose ends stay in
// range is reproduced exactly by two stops.
bool isTwoStopFunction(const IDOMFunction& f, const IDOMColorSpace& space, float t0, float t1) {
    const auto* e = dynamic_cast<const IDOMExponentialFunction*>(&f);
    if (!e || f.getFunctionType() != eDOMExponentialFunction) return false;
    const float n = e->getExponent();
    // Exponent 0 gives the constant C1, since any base to the power 0 is 1, and exponent 1 gives a
    // straight line. Other exponents curve between the ends and need more stops.
    if (n != 0.0f && n != 1.0f) return false;
    float dlo = 0, dhi = 0;
    f.getDomain(0, dlo, dhi);
    // Outside its domain a function's input is clamped, which would put a bend in the line.
    if (!(dlo <= t0 && t1 <= dhi)) return false;
    const float w0 = std::pow(t0, n), w1 = std::pow(t1, n);
    for (uint32_t i = 0; i < space.getNumComponents(); ++i) {
        float lo = 0, hi = 1;
        componentRange(space, i, lo, hi);
        float flo = 0, fhi = 0;
        // The narrower of the two ranges counts, that of the space and that of the function.
        if (f.getRange(i, flo, fhi)) {
            lo = std::max(lo, flo);
            hi = std::min(hi, fhi);
        }
        const float c0 = e->getC0(i), c1 = e->getC1(i);
        // The values at both ends. With C0 0.2, C1 0.8, exponent 1 and t from 0.5 to 1 they are
        // 0.5 and 0.8.
        const float a = c0 + (c1 - c0) * w0, b = c0 + (c1 - c0) * w1;
        // An end out of range means that clamping bends the line inside: from 0.2 to 1.2 with a
        // limit of 1, the value stops rising at t = 0.8, which two stops cannot show. NaN is
        // refused too.
        if (!(a >= lo && a <= hi && b >= lo && b <= hi)) return false;
    }
    return true;
}

}  // namespace

// --- Free functions ----------------------------------------------------------------------------

void addShadingFunctionStops(IKPLClassFactory* factory, const shared_ptr<IDOMGradientBrush>& gradient,
                             const shared_ptr<IDOMFunction>& function, float t0, float t1,
                             const shared_ptr<IDOMColorSpace>& space, uint32_t steps, bool extendStart,
                             bool extendEnd) {
    if (!factory || !gradient || !function || !space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Checked first, because eval below passes the address of a single float.
    if (function->getNumInputs() != 1) fail(KPL_ERR_BAD_BRUSH, __LINE__, "Shading pattern function has other than one input");
    const uint32_t n = space->getNumComponents();
    if (n > 32 || n != function->getNumOutputs())
        fail(KPL_ERR_BAD_BRUSH, __LINE__, "Shading pattern colourspace has invalid number of components");
    gradient->setColorInterpolationMode(eDOMInterpolateSRGB);
    // Padding goes on beyond the ends with the colour of the outermost stops. The transparent
    // stops below rely on this to keep a side without extension empty.
    gradient->setSpreadMethod(eDOMSpreadPad);

    // The caller's step count is a fallback: an exact two-stop function needs just 2, and a
    // sampled function brings its own number of samples.
    uint32_t count = steps;
    if (isTwoStopFunction(*function, *space, t0, t1))
        count = 2;
    else if (const auto* s = dynamic_cast<const IDOMSampledFunction*>(function.get());
             s && function->getFunctionType() == eDOMSampledFunction)
        count = s->getSize(0);

    CEvaluator eval(*function, n);
    auto add = [&](float t, float alpha, float offset) {
        addGradientStop(factory, gradient, space, eval(&t), alpha, offset);
    };
    // Interior stops lie at i / last: a count of 5 gives 0.25, 0.5 and 0.75. With a count of 0 or
    // 1 the divisor is 1 and just the ends are added.
    const float last = count > 1 ? float(count - 1) : 1.0f;
    if (extendStart) {
        add(t0, 1.0f, 0.0f);
    } else {
        add(t0, 0.0f, 0.0f);
        // A transparent stop at 0 and an opaque one close behind it make a sharp edge. If the
        // interior stops are closer than 0.0001, half a step is used to stay ahead of the first:
        // for a count of 20001 the step is 0.00005 and the edge lies at 0.000025.
        add(t0, 1.0f, count > 2 && 1.0f / last < 0.0001f ? 0.5f / last : 0.0001f);
    }
    // Written as i + 1 < count because count is unsigned, and count - 1 would wrap round for 0.
    for (uint32_t i = 1; i + 1 < count; ++i) {
        const float w = float(i) / last;
        add(t0 + (t1 - t0) * w, 1.0f, w);
    }
    if (extendEnd) {
        add(t1, 1.0f, 1.0f);
    } else {
        // Offset of the last interior stop. For a count of 5 it is 0.75 and the edge lies at
        // 0.999; for 2001 it is 0.9995, so the edge moves to 0.99975, halfway to the end, and the
        // offsets keep rising.
        const float inner = count > 2 ? float(count - 2) / last : 0.0f;
        add(t1, 1.0f, count > 2 && inner > 0.999f ? (inner + 1.0f) / 2.0f : 0.999f);
        add(t1, 0.0f, 1.0f);
    }
}

shared_ptr<IDOMFunction> resampleShadingFunction2D(IKPLClassFactory* factory, const shared_ptr<IDOMFunction>& function,
                                                   const shared_ptr<IDOMColorSpace>& source,
                                                   const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                                                   uint32_t flags) {
    if (!factory || !function || !source || !target || function->getNumInputs() != 2)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkSourceComponents(*source);
    IDOMSampledFunction::Data record = sampledRecord(*target, 2, 8);
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    function->getDomain(0, x0, x1);
    function->getDomain(1, y0, y1);
    // The domain of the function, not of the brush, so the new function accepts the same inputs as
    // the old one.
    record.domain = {x0, x1, y0, y1};
    const uint32_t m = record.numOutputs, n = source->getNumComponents();
    // One byte for each component at each of 65536 grid points: 196608 bytes for a target of three
    // components.
    record.samples.resize(256 * 256 * m);

    shared_ptr<IDOMColor> scratch = createInstance<IDOMColor>(factory);
    if (!scratch) fail(KPL_ERR_UNDEFINED, __LINE__);
    CEvaluator eval(*function, n);
    for (uint32_t j = 0; j < 256; ++j) {
        for (uint32_t i = 0; i < 256; ++i) {
            const float in[2] = {float(x0 + double(i) * (double(x1) - x0) / 256.0),
                                 float(y0 + double(j) * (double(y1) - y0) / 256.0)};
            const float* out = eval(in);
            // Set again for every point, because the conversion below leaves the scratch colour in
            // the target space.
            scratch->setColorSpace(source, true);
            for (uint32_t k = 0; k < n; ++k) scratch->setComponent(uint8_t(k), out[k]);
            scratch->convertToColorSpace(target, flags, intent, factory);
            for (uint32_t k = 0; k < m; ++k) {
                const double v = unitFraction(scratch->getComponent(uint8_t(k)), record.range[2 * k],
                                              record.range[2 * k + 1]);
                // The first input varies fastest, as sampled functions store their data: with
                // three components the point i = 2, j = 1 starts at (256 + 2) * 3 = 774. Adding
                // 0.5 before truncating rounds to nearest, so 0.5 becomes 128.
                record.samples[(j * 256 + i) * m + k] = uint8_t(std::trunc(v * 255.0 + 0.5));
            }
        }
    }
    return makeSampled(factory, record);
}

shared_ptr<IDOMFunction> resampleShadingFunction1D(IKPLClassFactory* factory, const shared_ptr<IDOMFunction>& function,
                                                   const shared_ptr<IDOMColorSpace>& source,
                                                   const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                                                   uint32_t flags) {
    if (!factory || !function || !source || !target || function->getNumInputs() != 1)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkSourceComponents(*source);
    // One input needs far fewer samples than two, so 16 bits are used here where the two-input
    // version has 8.
    IDOMSampledFunction::Data record = sampledRecord(*target, 1, 16);
    float t0 = 0, t1 = 0;
    function->getDomain(0, t0, t1);
    record.domain = {t0, t1};
    const uint32_t m = record.numOutputs;

    // A DeviceN source is sampled through its tint transform, in its alternate space.
    shared_ptr<IDOMColorSpace> space = source;
    shared_ptr<IDOMFunction> tint;
    // From here on space is the one the sampled colours are in: the alternate space for DeviceN,
    // otherwise the source itself. A DeviceN space without a tint transform or an alternate space
    // is refused.
    if (source->getColorSpaceType() == eDOMColorSpaceDeviceN) {
        auto* deviceN = dynamic_cast<IDOMColorSpaceDeviceN*>(source.get());
        tint = deviceN ? deviceN->getTintTransform() : shared_ptr<IDOMFunction>();
        space = deviceN ? deviceN->getAlternateSpace() : shared_ptr<IDOMColorSpace>();
        if (!tint || !space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        checkSourceComponents(*space);
    }
    const uint32_t n = space->getNumComponents();
    // Two evaluators with separate buffers: the tint transform reads its input from the first
    // one's buffer while it writes to its own.
    CEvaluator eval(*function, source->getNumComponents());
    std::unique_ptr<CEvaluator> tinted = tint ? std::make_unique<CEvaluator>(*tint, n) : nullptr;
    std::vector<float> colours(256 * size_t(n)), converted(256 * size_t(m));
    for (uint32_t i = 0; i < 256; ++i) {
        const float t = float(t0 + double(i) * (double(t1) - t0) / 256.0);
        const float* out = eval(&t);
        if (tinted) out = (*tinted)(out);
        // Copied out at once, as the next input overwrites the buffer. The evaluators hold at
        // least as many values as are copied, even if a function gives fewer.
        std::copy(out, out + n, colours.begin() + size_t(i) * n);
    }
    shared_ptr<IColorManager> cm = findColorManager(factory);
    if (!cm) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The 256 colours are converted in one call, unlike the two-input version, which converts them
    // one at a time.
    cm->transformColors(256, false, space, target, int32_t(intent), int32_t(flags), colours.data(), converted.data());
    record.samples.resize(256 * m * 2);
    for (uint32_t i = 0; i < 256; ++i) {
        for (uint32_t k = 0; k < m; ++k) {
            const double v = unitFraction(converted[size_t(i) * m + k], record.range[2 * k], record.range[2 * k + 1]);
            const auto s = uint16_t(std::trunc(v * 65535.0 + 0.5));
            // High byte first, two bytes a sample: a fraction of 0.5 becomes 32768 and is stored
            // as 0x80, 0x00. With three components, component 2 of sample 1 lies at bytes 10 and
            // 11.
            record.samples[(i * m + k) * 2] = uint8_t(s >> 8);
            record.samples[(i * m + k) * 2 + 1] = uint8_t(s);
        }
    }
    return makeSampled(factory, record);
}

// clone makes its copies through the factory under these IDs, so the three kinds must be
// registered before a brush is cloned. The mesh shadings are registered by their own function.
void registerShadingClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMShadingPatternType1Brush::classID(), &CDOMShadingPatternType1Brush::createObject);
    factory->registerClass(CDOMShadingPatternType2Brush::classID(), &CDOMShadingPatternType2Brush::createObject);
    factory->registerClass(CDOMShadingPatternType3Brush::classID(), &CDOMShadingPatternType3Brush::createObject);
    registerMeshShadingClass(factory);
}

}  // namespace KPL
