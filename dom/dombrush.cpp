// Brushes: the common layer, solid colour, null, gradient stops, linear and
// radial gradients, tiling patterns.
#include <algorithm>
#include <cmath>

#include "dombase.h"
#include "dombrush.h"
#include "dombrushimpl.h"
#include "domgroup.h"
#include "domhashing.h"
#include "dompath.h"
#include "domstructure.h"
#include "dompaint.h"
#include "transformstate.h"
#include "tulnorvo.h"
#include "uncolouredtilingcolourapplicator.h"

namespace KPL {

using namespace paint;

namespace {

// Ends in domFail and does not return, so code after a failed check may use the checked pointer or
// value at once. Callers pass __LINE__ themselves, because inside this function it would name this
// line and not the place of the failed check.
[[noreturn]] void brushFail(int code, int line, const char* text = nullptr) { domFail(code, kBrushPlace, line, text); }

// Shared by the clone methods that need nothing beyond their record: the factory is asked for a
// new object of class C and given the source's record to start from. The result is true only when
// the factory reports success and out really holds an object.
template <class C>
bool cloneFromRecord(const typename C::Data& record, shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) {
    // Cleared first, so that a null factory or a failed creation does not leave the caller's
    // earlier object in out.
    out.reset();
    return factory && factory->createInstance(out, C::classID(), &record) && out;
}

// --- Solid colour and null ----------------------------------------------------------

class CDOMSolidColorBrush : public IDOMSolidColorBrush, public IDOMHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMSolidColorBrush; }
    // Makes an object with a default record. The colour is still missing at this point, so init or
    // setColor has to supply one before getColor can be used.
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMSolidColorBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    // The record arrives as its base type, and the dynamic_cast turns away records meant for other
    // classes. The checks come before the assignment, so a refused record leaves the brush as it
    // was.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || !isUnitInterval(r->opacity) || !r->color) return false;
        m_data = *r;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFromRecord<CDOMSolidColorBrush>(m_data, out, factory);
    }
    int32_t getBrushType() const override { return eDOMSolidColorBrush; }
    float getOpacity() const override { return m_data.opacity; }
    void setOpacity(float opacity) override {
        if (!isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_data.opacity = opacity;
    }
    shared_ptr<IDOMColor> getColor() const override {
        // Reached when the brush was made without a record and no colour has been set since; init
        // and setColor both refuse a null colour.
        if (!m_data.color) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Solid color brush has no color");
        return m_data.color;
    }
    void setColor(const shared_ptr<IDOMColor>& color) override {
        if (!color) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_data.color = color;
    }
    // The colour's hash is the starting value, and the class tag and opacity are then folded into
    // it, so the order of these steps is part of the result. Without a colour, or with one that
    // cannot be hashed, the method returns false and hash is not to be used.
    bool computeHash(uint64_t& hash) override {
        hash = 0;
        if (!m_data.color || !tryHashOf(m_data.color.get(), hash)) return false;
        hashText("SolidBrush", hash);
        hashPod(m_data.opacity, hash);
        return true;
    }

private:
    Data m_data;
};

// A brush that carries an opacity but no colour. It has no required parts, so it is usable
// straight after creation, without a call to init.
class CDOMNullBrush : public IDOMNullBrush, public IDOMHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMNullBrush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMNullBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        m_data = *r;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFromRecord<CDOMNullBrush>(m_data, out, factory);
    }
    int32_t getBrushType() const override { return eDOMNullBrush; }
    float getOpacity() const override { return m_data.opacity; }
    void setOpacity(float opacity) override {
        if (!isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_data.opacity = opacity;
    }
    bool computeHash(uint64_t& hash) override {
        hash = 0;
        // The tag is what sets this hash apart from that of another kind of brush with the same
        // opacity.
        hashText("NullBrush", hash);
        hashPod(m_data.opacity, hash);
        return true;
    }

private:
    Data m_data;
};

// --- Gradient stop ---------------------------------------------------------------------

class CDOMGradientStop : public IDOMGradientStop {
public:
    static const CClassID& classID() { return DOMClassID::CDOMGradientStop; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMGradientStop>();
    }
    CClassID getClassID() const override { return classID(); }
    // A colour is required, but the offset is taken as it comes. Offsets below 0 or above 1 are
    // legal in a stop; gradientStopsNeedNormalising detects them and normalisedStops brings them
    // into range.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || !r->color) return false;
        m_data = *r;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFromRecord<CDOMGradientStop>(m_data, out, factory);
    }
    shared_ptr<IDOMColor> getColor() const override {
        if (!m_data.color) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Gradient stop has no color");
        return m_data.color;
    }
    void setColor(const shared_ptr<IDOMColor>& color) override {
        if (!color) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_data.color = color;
    }
    double getOffset() const override { return m_data.offset; }
    // Neither checked nor reported to a brush. Brushes hold pointers to their stops, so a new
    // offset shows at once in a brush holding this stop and may leave its list out of order until
    // the list is normalised.
    void setOffset(double offset) override { m_data.offset = offset; }

private:
    Data m_data;
};

// True for an empty list as well. Callers that need at least one stop, such as setStops, test for
// that separately.
bool stopsValid(const CDOMGradientStops& stops) {
    for (const auto& s : stops)
        if (!s) return false;
    return true;
}

// The new stop points to the same colour object as s, not to a copy. Replacing the colour of one
// stop with setColor leaves the other alone, but a change made to the colour object itself shows
// in both.
shared_ptr<IDOMGradientStop> stopSharing(IKPLClassFactory* factory, const shared_ptr<IDOMGradientStop>& s,
                                         double offset) {
    return IDOMGradientStop::create(factory, s->getColor(), offset);
}

// Sorting, clamping to 0 to 1 and the ends at exactly 0 and 1.
CDOMGradientStops normalisedStops(IKPLClassFactory* factory, CDOMGradientStops list, int32_t mode) {
    // The sort is stable because two stops at one offset form a hard colour change, and their
    // order says which colour lies on which side.
    std::stable_sort(list.begin(), list.end(),
                     [](const shared_ptr<IDOMGradientStop>& a, const shared_ptr<IDOMGradientStop>& b) {
                         return a->getOffset() < b->getOffset();
                     });
    // Lower end.
    shared_ptr<IDOMGradientStop> removed;
    // After this loop removed is the stop below 0 that lies nearest to 0, the one needed to work
    // out the colour at 0. For offsets -0.5, 0.5 and 1.5 it is the stop at -0.5, and the new stop
    // at 0 is mixed half and half from those at -0.5 and 0.5.
    while (!list.empty() && list[0]->getOffset() < 0.0) {
        removed = list[0];
        list.erase(0);
    }
    // All stops lay below 0, so the last of them gives the colour of the whole range; the upper
    // end below then adds the same colour at 1. The list passed in must not be empty, since
    // removed would be null here. convertColorSpace gets that from getStops, which throws when
    // there are no stops.
    if (list.empty()) {
        list.push_back(stopSharing(factory, removed, 0.0));
    } else if (list[0]->getOffset() != 0.0) {
        // With a stop removed below 0, the colour at 0 lies between that stop and the first one
        // left. With none removed, the first colour is simply extended down to 0, so stops at 0.25
        // and 1 become 0, 0.25 and 1.
        list.insert(0, removed ? interpolateGradientStop(factory, removed, list[0], 0.0, mode)
                               : stopSharing(factory, list[0], 0.0));
    }
    // Upper end.
    removed.reset();
    // The mirror of the lower end: removed finishes as the stop above 1 that lies nearest to 1.
    // For offsets 2 and 3 the list is 0, 2, 3 by now, with the colour of 2 at 0; both 3 and 2 go,
    // and the stop at 1 is mixed from two equal colours.
    while (!list.empty() && list.back()->getOffset() > 1.0) {
        removed = list.back();
        list.pop_back();
    }
    if (list.empty()) brushFail(KPL_ERR_UNDEFINED, __LINE__);
    if (list.back()->getOffset() != 1.0) {
        // Held in its own pointer because push_back may move the list's storage while the new stop
        // is being added.
        shared_ptr<IDOMGradientStop> last = list.back();
        list.push_back(removed ? interpolateGradientStop(factory, last, removed, 1.0, mode)
                               : stopSharing(factory, last, 1.0));
    }
    // Runs of equal offsets keep their first and last stop.
    for (uint32_t i = 1; i + 1 < list.size();) {
        // The middle one of three equal offsets goes, and i stays put because the next stop has
        // moved into its place. Offsets 0, 0.5, 0.5, 0.5, 1 become 0, 0.5, 0.5, 1. Two stops at
        // one offset are enough for a hard colour change, since those between them cover no width.
        if (list[i - 1]->getOffset() == list[i]->getOffset() && list[i]->getOffset() == list[i + 1]->getOffset())
            list.erase(i);
        else
            ++i;
    }
    return list;
}

// What linear and radial gradients have in common: the stops, the interpolation mode and the
// spread method, kept in the record of the interface I. The record and the lock come from a base
// class that depends on I, which is why they are reached through this.
template <class I>
class CDOMGradientBrushBase : public CDOMRecordBrushBase<I> {
public:
    int32_t getColorInterpolationMode() const override {
        CKPLLock lock(this->m_lock);
        return this->m_data.colorInterpolationMode;
    }
    void setColorInterpolationMode(int32_t mode) override {
        CKPLLock lock(this->m_lock);
        this->m_data.colorInterpolationMode = mode;
    }
    int32_t getSpreadMethod() const override {
        CKPLLock lock(this->m_lock);
        return this->m_data.spreadMethod;
    }
    void setSpreadMethod(int32_t method) override {
        CKPLLock lock(this->m_lock);
        this->m_data.spreadMethod = method;
    }
    // Replaces the whole list. The vector is copied but the stops in it are shared with the
    // caller, so later changes to a stop object reach the brush. Order and range are not checked
    // here.
    void setStops(const CDOMGradientStops& stops) override {
        if (stops.empty() || !stopsValid(stops)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(this->m_lock);
        this->m_data.stops = stops;
    }
    // Gives a reference to the brush's own list without taking the lock. convertColorSpace calls
    // it with the lock already held. An empty list is an error here, although init accepts one so
    // that a brush can be created first and given its stops by addStop.
    const CDOMGradientStops& getStops() const override {
        if (this->m_data.stops.empty()) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, emptyStopsText());
        return this->m_data.stops;
    }
    // Appends at the end whatever the offset is, so the list can be out of order afterwards;
    // convertColorSpace sorts it.
    void addStop(const shared_ptr<IDOMGradientStop>& stop) override {
        if (!stop) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(this->m_lock);
        this->m_data.stops.push_back(stop);
    }
    void convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                           uint32_t flags) override;

    // An empty stop list passes, but a null stop makes the result false. The record has been
    // stored by then, so after a false result the brush is not to be used.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const typename I::Data*>(&record);
        if (!r) return false;
        CKPLLock lock(this->m_lock);
        this->m_data = *r;
        return stopsValid(r->stops);
    }
    // Under the lock: a record copy with copies of the stops.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(this->m_lock);
        out.reset();
        // getClassID is virtual, so this one method creates a linear or a radial brush to match
        // the object being cloned.
        if (!factory || !factory->createInstance(out, this->getClassID(), &this->m_data) || !out) return false;
        auto* copy = dynamic_cast<IDOMGradientBrush*>(out.get());
        if (!copy) return false;
        // Must come before setStops, which throws on an empty list; a gradient without stops is
        // still a valid thing to clone.
        if (this->m_data.stops.empty()) return true;
        // setStops and the stops' own clone may throw, while clone reports failure through its
        // result, so errors in here go through falseOnError. The copied stops replace the ones
        // from the record; otherwise setOffset on a stop of one brush would move it in the other.
        return falseOnError([&] {
            CDOMGradientStops stops;
            for (const auto& s : this->m_data.stops) {
                if (!s) return false;
                shared_ptr<IKPLObject> c;
                if (!s->clone(c, factory)) return false;
                shared_ptr<IDOMGradientStop> stop = objectCast<IDOMGradientStop>(std::move(c));
                if (!stop) return false;
                stops.push_back(stop);
            }
            copy->setStops(stops);
            return true;
        });
    }

protected:
    // The error text for a gradient without stops, supplied by the concrete brush. Null means that
    // the error carries no text.
    virtual const char* emptyStopsText() const = 0;
};

// Brings the stops into one colour space and then into normal form: sorted, within 0 to 1, with
// stops at exactly 0 and 1. A null target means the space of the first stop, which still evens out
// a list of mixed spaces. The lock is held throughout and setStops takes it again, so it has to be
// one that the same thread can enter twice.
template <class I>
void CDOMGradientBrushBase<I>::convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target,
                                                 uint32_t intent, uint32_t flags) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(this->m_lock);
    const CDOMGradientStops& stops = getStops();
    shared_ptr<IDOMColorSpace> s0 = stops[0]->getColor()->getColorSpace();
    if (!s0) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Gradient stop has no colour space");
    shared_ptr<IDOMColorSpace> t = target ? target : s0;
    uint64_t targetHash = 0, firstHash = 0;
    if (!tryHashOf(t.get(), targetHash) || !tryHashOf(s0.get(), firstHash))
        domFail(KPL_ERR_BAD_COLOR_SPACE, kBrushPlace, __LINE__, "Unable to hash color space");
    // Both tests are needed: the hashes compare only the first stop with the target, while
    // gradientStopsNeedNormalising also finds a later stop in another space. When neither finds
    // work to do, the stops are left untouched.
    if (targetHash == firstHash && !gradientStopsNeedNormalising(stops)) return;

    // A copy of the list, so sorting does not disturb the order in the brush. The stops themselves
    // are not copied, and their colours are converted in place below.
    CDOMGradientStops list = stops;
    std::stable_sort(list.begin(), list.end(),
                     [](const shared_ptr<IDOMGradientStop>& a, const shared_ptr<IDOMGradientStop>& b) {
                         return a->getOffset() < b->getOffset();
                     });
    for (const auto& stop : list) {
        shared_ptr<IDOMColor> colour = stop->getColor();
        if (!colour) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Failed to obtain gradient stop colour");
        uint64_t h = 0;
        shared_ptr<IDOMColorSpace> space;
        // An ordinary error while reading the space ends as a null space and is reported as a
        // brush error below; a panic is passed on unchanged.
        try {
            space = colour->getColorSpace();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
        if (!space || !tryHashOf(space.get(), h))
            brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Failed to obtain gradient stop colour space and hash");
        // The hash is read afresh for each stop, so a colour object shared by two stops is
        // converted for the first and found to match for the second.
        if (h != targetHash) colour->convertToColorSpace(t, flags, intent, factory);
    }
    // Done after the conversion, because interpolateGradientStop gives its result in the space of
    // its first stop; the stops added at 0 and 1 are then in the target space too.
    setStops(normalisedStops(factory, list, this->m_data.colorInterpolationMode));
}

// A gradient running between two points. The stops and their handling come from the base; this
// class adds the points and the two ways of expressing the gradient as another kind of brush.
class CDOMLinearGradientBrush : public CDOMGradientBrushBase<IDOMLinearGradientBrush> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMLinearGradientBrush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMLinearGradientBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    int32_t getBrushType() const override { return eDOMLinearGradientBrush; }
    const PointTmpl<double>& getStartPoint() const override {
        { CKPLLock lock(m_lock); }
        return m_data.startPoint;
    }
    void setStartPoint(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.startPoint = p;
    }
    const PointTmpl<double>& getEndPoint() const override {
        { CKPLLock lock(m_lock); }
        return m_data.endPoint;
    }
    void setEndPoint(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.endPoint = p;
    }
    shared_ptr<IDOMShadingPatternType2Brush> getEquivalentShadingBrush(IKPLClassFactory* factory, bool ignoreSpread,
                                                                       bool useStopColorSpace) override {
        // Held across the whole call, so that the setters of this brush, which take the same lock,
        // cannot change the points or stops while the helper is reading them.
        CKPLLock lock(m_lock);
        return linearGradientShading(factory, *this, ignoreSpread, useStopColorSpace);
    }
    shared_ptr<IDOMTransformableBrush> getEquivalentPatternBrush(IKPLClassFactory* factory,
                                                                bool useStopColorSpace) override {
        if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        return linearGradientPattern(factory, *this, useStopColorSpace);
    }

private:
    const char* emptyStopsText() const override { return nullptr; }
};

// A gradient with a centre, a separate origin and two radii. Unlike the linear brush, its
// equivalents depend on the area to be covered, which the caller passes in.
class CDOMRadialGradientBrush : public CDOMGradientBrushBase<IDOMRadialGradientBrush> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMRadialGradientBrush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMRadialGradientBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    int32_t getBrushType() const override { return eDOMRadialGradientBrush; }
    const PointTmpl<double>& getCenter() const override {
        { CKPLLock lock(m_lock); }
        return m_data.center;
    }
    void setCenter(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.center = p;
    }
    const PointTmpl<double>& getGradientOrigin() const override {
        { CKPLLock lock(m_lock); }
        return m_data.gradientOrigin;
    }
    void setGradientOrigin(const PointTmpl<double>& p) override {
        CKPLLock lock(m_lock);
        m_data.gradientOrigin = p;
    }
    double getRadiusX() const override {
        CKPLLock lock(m_lock);
        return m_data.radiusX;
    }
    void setRadiusX(double r) override {
        // Written as a negated comparison so that NaN is refused along with negative values. A
        // radius of 0 is accepted.
        if (!(r >= 0.0)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.radiusX = r;
    }
    double getRadiusY() const override {
        CKPLLock lock(m_lock);
        return m_data.radiusY;
    }
    void setRadiusY(double r) override {
        if (!(r >= 0.0)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.radiusY = r;
    }
    shared_ptr<IDOMShadingPatternType3Brush> getEquivalentShadingBrush(IKPLClassFactory* factory,
                                                                       const RectTmpl<double>& area,
                                                                       bool useStopColorSpace) override {
        CKPLLock lock(m_lock);
        return radialGradientShading(factory, *this, area, useStopColorSpace);
    }
    shared_ptr<IDOMRadialGradientBrush> getEquivalentPaddedBrush(IKPLClassFactory* factory,
                                                                const RectTmpl<double>& area) override {
        CKPLLock lock(m_lock);
        return radialGradientPadded(factory, *this, area);
    }

private:
    const char* emptyStopsText() const override { return "Radial gradient brush has no stops"; }
};

// --- Tiling pattern ---------------------------------------------------------------------------

class CDOMTilingPatternBrush : public CDOMTransformableBrushBase<IDOMTilingPatternBrush>,
                               public TulnOrvo::IInternalHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMTilingPatternBrush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMTilingPatternBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        CKPLLock lock(m_lock);
        m_data = *r;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        // clone copies the record as a whole, so the lock keeps a setter in another thread from
        // changing it half way.
        CKPLLock lock(m_lock);
        return cloneFromRecord<CDOMTilingPatternBrush>(m_data, out, factory);
    }
    int32_t getBrushType() const override { return eDOMTilingPatternBrush; }
    float getOpacity() const override {
        CKPLLock lock(m_lock);
        return m_data.opacity;
    }
    void setOpacity(float opacity) override {
        if (!isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.opacity = opacity;
    }
    const CDOMBrushMatrix& getBrushTransform() const override {
        { CKPLLock lock(m_lock); }
        return m_data.transform;
    }
    void setBrushTransform(const CDOMBrushMatrix& m) override {
        CKPLLock lock(m_lock);
        m_data.transform = m;
    }
    uint8_t getTilingFlag() const override {
        CKPLLock lock(m_lock);
        return m_data.tilingFlag;
    }
    const CDOMBrushBox& getCellBox() const override {
        { CKPLLock lock(m_lock); }
        return m_data.cellBox;
    }
    void setCellBox(const CDOMBrushBox& box) override {
        CKPLLock lock(m_lock);
        m_data.cellBox = box;
    }
    void getStep(float& x, float& y) const override {
        CKPLLock lock(m_lock);
        x = m_data.xStep;
        y = m_data.yStep;
    }
    void setStep(float x, float y) override {
        CKPLLock lock(m_lock);
        m_data.xStep = x;
        m_data.yStep = y;
    }
    void setPaintType(uint8_t type) override {
        // Type 1 is a pattern with its own colours, type 2 one whose content only gives the shape
        // and takes the pattern colour.
        if (type != 1 && type != 2) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.paintType = type;
    }
    uint8_t getPaintType() const override {
        CKPLLock lock(m_lock);
        return m_data.paintType;
    }
    void setTilingType(uint8_t type) override {
        if (type < 1 || type > 3) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.tilingType = type;
    }
    uint8_t getTilingType() const override {
        CKPLLock lock(m_lock);
        return m_data.tilingType;
    }
    // Accepted for either paint type, but getPatternColor gives the colour back only while the
    // paint type is 2. The two setters can therefore be called in either order.
    void setPatternColor(const shared_ptr<IDOMColor>& color) override {
        if (!color) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.color = color;
    }
    shared_ptr<IDOMColor> getPatternColor() const override {
        CKPLLock lock(m_lock);
        // Only an uncoloured pattern has a pattern colour.
        if (m_data.paintType != 2) return shared_ptr<IDOMColor>();
        // A type 2 pattern without a colour is an error here, whereas getEquivalentVisualBrush
        // falls back to black in the same case.
        if (!m_data.color) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Tiling pattern with paint type 2 has no pattern color");
        return m_data.color;
    }
    shared_ptr<IDOMNode> getVisual() const override {
        CKPLLock lock(m_lock);
        if (!m_data.visual) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Tiling pattern has no visual");
        return m_data.visual;
    }
    void setVisual(const shared_ptr<IDOMNode>& visual) override {
        if (!visual) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.visual = visual;
    }
    shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory* factory) override;
    shared_ptr<IDOMTilingPatternBrush> getColoredEquivalent(IKPLClassFactory* factory, bool option) override;

    // Folds the pattern into a running hash, so the order of the fields matters: changing it
    // changes the result for the same pattern. A false result means that the colour or visual
    // could not be hashed, or that there is no visual; the state has then already taken in some
    // fields and must be dropped.
    bool addToHash(uint64_t* state) override {
        hashText("Tiling", *state);
        hashPod(m_data.opacity, *state);
        hashPod(m_data.tilingFlag, *state);
        const CDOMBrushBox& b = m_data.cellBox;
        for (double v : {b.left, b.top, b.bottom, b.right}) hashPod(v, *state);
        hashPod(m_data.xStep, *state);
        hashPod(m_data.yStep, *state);
        hashPod(m_data.paintType, *state);
        hashPod(m_data.tilingType, *state);
        hashMatrix(m_data.transform, state);
        // A missing colour adds nothing. One that is present is hashed on its own first, so that a
        // failure can be seen before anything of it enters the state.
        if (m_data.color) {
            uint64_t c = 0;
            if (!tryHashOf(m_data.color.get(), c)) return false;
            hashPod(c, *state);
        }
        return m_data.visual && hashDOMNode(m_data.visual, true, true, state);
    }

private:
    Data m_data;
};

// A visual brush tiling the step rectangle, whose content is the cell clipped
// to its box; an uncoloured pattern's content stencils its colour.
shared_ptr<IDOMVisualBrush> CDOMTilingPatternBrush::getEquivalentVisualBrush(IKPLClassFactory* factory) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_lock);
    shared_ptr<IDOMVisualBrush> result = createInstance<IDOMVisualBrush>(factory, DOMClassID::CDOMVisualBrush);
    if (!result) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    result->setTileMode(eDOMTileTile);
    const CDOMBrushBox& b = m_data.cellBox;
    // The box may have its corners swapped, so it is put in order first: left 10, right 0, top 0,
    // bottom 20 gives a cell at 0, 0 that is 10 wide and 20 high.
    const RectTmpl<double> cell(std::min(b.left, b.right), std::min(b.top, b.bottom), std::fabs(b.right - b.left),
                                std::fabs(b.bottom - b.top));
    // A cell larger than its step overlaps its neighbours, which tiles laid side by side cannot
    // show. The caller gets null and has to handle the pattern in some other way. With the 10 by
    // 20 cell, steps of 12 and 20 go on and steps of 8 and 20 stop here, as does a negative step.
    if (cell.width > m_data.xStep || cell.height > m_data.yStep) return nullptr;
    // getVisual takes the lock a second time and throws when the pattern has no visual.
    shared_ptr<IDOMNode> visual = getVisual();
    // The cell rectangle is the group's clip, so content reaching outside the cell does not show
    // in the gap between the cell and the step.
    shared_ptr<IDOMGroup> content = tiles::group(factory, {}, tiles::rectangle(factory, cell));
    // A root's children are taken over one by one, because the content is put under a new root
    // below. Copies are appended and the originals stay in their tree, which also keeps the walk
    // along the siblings intact.
    if (visual->getNodeType() == eDOMVisualRootNode) {
        for (shared_ptr<IDOMNode> child = visual->getFirstChild(); child; child = child->getNextSibling())
            content->appendChild(child->cloneDeep(factory));
    } else {
        content->appendChild(visual->cloneDeep(factory));
    }
    // The tile starts at the cell's corner but has the size of the step, so the gap becomes part
    // of the tile: a 10 by 20 cell with steps 12 and 20 leaves 2 units empty on the right. Viewbox
    // and viewport are the same rectangle, so the content is not scaled.
    const RectTmpl<double> step(cell.x, cell.y, m_data.xStep, m_data.yStep);
    result->setViewbox(step);
    result->setViewport(step);
    result->setBrushTransform(m_data.transform);
    result->setOpacity(m_data.opacity);
    shared_ptr<IDOMNode> root = tiles::visualRoot(factory);
    root->appendChild(content);
    // Called once the content is attached, so that the whole finished tree is marked and not just
    // the empty root.
    root->setCompletedRecursive();
    if (m_data.paintType != 2) {
        result->setVisual(root);
        return result;
    }
    // The type 2 case: the colour fills the entire step rectangle, and the pattern's content
    // serves as the opacity mask of that fill. The colour then shows where the content paints, and
    // the content's own colours do not matter. A missing colour is replaced by grey 0, which is
    // black.
    shared_ptr<IDOMColor> colour = m_data.color;
    if (!colour) colour = IDOMColor::createWith1Component(factory, IDOMColorSpacesGray::create(factory), 1.0, 0.0);
    shared_ptr<IDOMPathNode> painted =
        tiles::filledRect(factory, step, IDOMSolidColorBrush::create(factory, colour, 1.0f), {});
    shared_ptr<IDOMVisualBrush> stencil = createInstance<IDOMVisualBrush>(factory, DOMClassID::CDOMVisualBrush);
    if (!stencil) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    // The mask has the same viewbox and viewport as the filled rectangle, so the content lies
    // exactly where it would have been painted directly.
    stencil->setViewbox(step);
    stencil->setViewport(step);
    stencil->setVisual(root);
    painted->setOpacityMask(stencil);
    shared_ptr<IDOMNode> outer = tiles::visualRoot(factory);
    outer->appendChild(painted);
    outer->setCompletedRecursive();
    result->setVisual(outer);
    return result;
}

// Gives a type 1 pattern that looks like this type 2 one, by applying the pattern colour to a copy
// of the content. This brush is not changed: the record is a copy and the visual is cloned before
// the transform runs on it.
shared_ptr<IDOMTilingPatternBrush> CDOMTilingPatternBrush::getColoredEquivalent(IKPLClassFactory* factory,
                                                                              bool option) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_lock);
    // A pattern that already has its own colours is returned itself and not as a copy, so changes
    // to the result are changes to this brush.
    if (m_data.paintType != 2) return shared_ptr<IDOMTilingPatternBrush>(this);
    // The colour applicator is the transforms' and comes through the root object's factory.
    if (!dynamic_cast<TulnOrvo::ITulnOrvo*>(factory)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_data.color) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Uncolored (paint type 2) tiling pattern has no color set");
    Data record = m_data;
    record.paintType = 1;
    // Cleared because the colour is now in the content; IDOMTilingPatternBrush::create likewise
    // refuses a colour together with paint type 1.
    record.color = nullptr;
    if (!record.visual) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Tiling pattern brush has no visual set");
    shared_ptr<IDOMNode> copy = record.visual->cloneDeep(factory);
    TulnOrvo::IUncolouredTilingColourApplicator::Data applicatorRecord;
    applicatorRecord.colour = m_data.color;
    applicatorRecord.overprint = option;
    shared_ptr<IKPLObject> made;
    // The result of the call is not looked at. If creation fails or gives something that is not a
    // transform, the cast below yields null and the check after it throws.
    factory->createInstance(made, TulnOrvo::IUncolouredTilingColourApplicator::classID, &applicatorRecord);
    shared_ptr<TulnOrvo::ITransform> applicator = objectCast<TulnOrvo::ITransform>(std::move(made));
    if (!applicator) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    shared_ptr<IDOMNode> coloured;
    bool changed = false;
    applicator->transform(coloured, copy, &changed, true, TulnOrvo::CTransformState());
    if (!coloured)
        brushFail(KPL_ERR_GENERAL, __LINE__,
                  "Internal Error: Unexpected null result from applying color to an uncolored tiling pattern brush");
    coloured->setCompletedRecursive();
    record.visual = coloured;
    shared_ptr<IDOMTilingPatternBrush> brush = createInstance<IDOMTilingPatternBrush>(factory);
    if (!brush || !brush->init(record)) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

}  // namespace

namespace tiles {

// The mirrored copies needed besides the plain tile, which is not in the list. Flipping both ways
// gives three matrices, in the order X, Y, XY; flipping one way gives one, and other modes give an
// empty list.
CKPLVector<CTransformMatrix<double>> mirrors(int32_t mode) {
    CKPLVector<CTransformMatrix<double>> m;
    if (mode == eDOMTileFlipX || mode == eDOMTileFlipXY) m.push_back(kMirrorX);
    if (mode == eDOMTileFlipY || mode == eDOMTileFlipXY) m.push_back(kMirrorY);
    if (mode == eDOMTileFlipXY) m.push_back(kMirrorXY);
    return m;
}

// The helpers in this namespace build the small trees that stand for tiles. This one makes the
// path used both as a clip and as the outline of a filled rectangle.
shared_ptr<IDOMPathGeometry> rectangle(IKPLClassFactory* factory, const RectTmpl<double>& r) {
    return IDOMPathGeometry::createFromRect(factory, r, true, {});
}

shared_ptr<IDOMGroup> group(IKPLClassFactory* factory, const CTransformMatrix<double>& m,
                            const shared_ptr<IDOMPathGeometry>& clip) {
    return IDOMGroup::create(factory, m, clip);
}

shared_ptr<IDOMNode> visualRoot(IKPLClassFactory* factory) {
    shared_ptr<IDOMNode> root = createInstance<IDOMVisualRoot>(factory);
    if (!root) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return root;
}

// A rectangle painted with the given brush under the matrix m, with no mask, full opacity and
// normal blending. Callers may add a mask afterwards, as getEquivalentVisualBrush does.
shared_ptr<IDOMPathNode> filledRect(IKPLClassFactory* factory, const RectTmpl<double>& r,
                                    const shared_ptr<IDOMBrush>& fill, const CTransformMatrix<double>& m) {
    shared_ptr<IDOMPathNode> node =
        IDOMPathNode::createFilled(factory, rectangle(factory, r), fill, m, nullptr, 1.0f, kDOMBlendModeNormal, 0);
    if (!node) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return node;
}

// Makes a coloured pattern whose cell starts at 0, 0 and is as large as its step, so neighbouring
// cells meet without a gap or an overlap. The size comes from the flip mode, and the matrix
// carries the cell to its real place and size.
shared_ptr<IDOMTilingPatternBrush> tilingOfCell(IKPLClassFactory* factory, float opacity, int32_t mode,
                                                const CTransformMatrix<double>& matrix,
                                                const shared_ptr<IDOMNode>& visual) {
    const double fx = flipX(mode), fy = flipY(mode);
    IDOMTilingPatternBrush::Data record;
    record.opacity = opacity;
    record.paintType = 1;
    record.tilingType = 2;
    // The box lists left, top, bottom, right, so the height comes before the width. Swapping the
    // last two goes unnoticed as long as both are equal.
    record.cellBox = CDOMBrushBox{0, 0, fy, fx};
    record.xStep = float(fx);
    record.yStep = float(fy);
    record.transform = matrix;
    record.visual = visual;
    shared_ptr<IDOMTilingPatternBrush> brush = createInstance<IDOMTilingPatternBrush>(factory, &record);
    if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

}  // namespace tiles

// Defaulted out of line, so code that uses the header does not have to generate the copying and
// destruction of the members itself. Being defaulted, they also cover a member added later.
IDOMSoftMaskBrush::Data::Data(const Data&) = default;
IDOMSoftMaskBrush::Data& IDOMSoftMaskBrush::Data::operator=(const Data&) = default;
IDOMSoftMaskBrush::Data::~Data() = default;

// --- The common layer ---------------------------------------------------------------------------

shared_ptr<IDOMBrush> IDOMBrush::getTransformedBrush(IKPLClassFactory* factory, const CDOMBrushMatrix& m) const {
    // Gives a brush that makes up for m: its transform is followed by the inverse of m, so
    // applying m afterwards brings back the original transform. If the brush scales by 3 and m
    // scales by 2, the result scales by 1.5. The original brush is not changed.
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMBrush> self(const_cast<IDOMBrush*>(this));
    // Three cases hand back this brush itself: an identity matrix, a brush without a transform,
    // and a matrix that has no inverse. A caller must therefore not treat the result as a private
    // copy.
    if (m.isIdentity()) return self;
    if (!dynamic_cast<const IDOMTransformableBrush*>(this)) return self;
    CDOMBrushMatrix inverse = m;
    if (!inverse.invert()) return self;
    shared_ptr<IKPLObject> copy;
    if (!clone(copy, factory) || !copy) brushFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMTransformableBrush> result = objectCast<IDOMTransformableBrush>(std::move(copy));
    if (!result) brushFail(KPL_ERR_UNDEFINED, __LINE__);
    CDOMBrushMatrix t = result->getBrushTransform();
    t.postMultiply(inverse);
    result->setBrushTransform(t);
    // A masked brush paints through a second brush that has its own transform, so that one must be
    // adjusted too. It is given m and not the inverse, because the call does its own inverting.
    // The new sub-brush is set on the copy, so this brush keeps its own.
    if (result->getBrushType() == eDOMMaskedBrush) {
        auto* masked = dynamic_cast<IDOMMaskedBrush*>(result.get());
        shared_ptr<IDOMBrush> sub = masked ? masked->getSubBrush() : shared_ptr<IDOMBrush>();
        if (!sub) brushFail(KPL_ERR_BAD_BRUSH, __LINE__);
        masked->setSubBrush(sub->getTransformedBrush(factory, m));
    }
    return result;
}

// --- Creation functions ---------------------------------------------------------------------------

shared_ptr<IDOMSolidColorBrush> IDOMSolidColorBrush::create(IKPLClassFactory* factory,
                                                            const shared_ptr<IDOMColor>& color, float opacity) {
    if (!factory || !color) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.opacity = opacity;
    record.color = color;
    shared_ptr<IDOMSolidColorBrush> brush = createInstance<IDOMSolidColorBrush>(factory);
    // The object is created empty and then filled by init, whose checks decide whether the brush
    // is valid.
    if (!brush || !brush->init(record)) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

shared_ptr<IDOMSolidColorBrush> IDOMSolidColorBrush::create(IKPLClassFactory* factory,
                                                            const shared_ptr<IDOMColorSpace>& space, float opacity,
                                                            const float* values) {
    // The array comes without a length, so the caller must supply as many values as the space has
    // components. They become an opaque colour; the opacity belongs to the brush.
    if (!factory || !space || !values || !isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return create(factory, IDOMColor::createFromArray(factory, space, 1.0f, values), opacity);
}

shared_ptr<IDOMSolidColorBrush> IDOMSolidColorBrush::createFromValues(IKPLClassFactory* factory,
                                                                      const shared_ptr<IDOMColorSpace>& space,
                                                                      double opacity,
                                                                      const CKPLVector<double>& values) {
    // The range test is done on the double, before it is narrowed to float, and its negated form
    // refuses NaN as well.
    if (!factory || !space || !(opacity >= 0.0 && opacity <= 1.0)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t n = space->getNumComponents();
    // The count must match the space exactly, and 32 is the size of the array below. Entries
    // beyond n stay 0, so a space with 3 components passes 3 values followed by 29 zeros.
    if (n > 32 || values.size() != n) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    double c[32] = {};
    for (uint32_t i = 0; i < n; ++i) c[i] = values[i];
    return create(factory, IDOMColor::createWith32Components(factory, space, 1.0, c), float(opacity));
}

shared_ptr<IDOMNullBrush> IDOMNullBrush::create(IKPLClassFactory* factory) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMNullBrush> brush = createInstance<IDOMNullBrush>(factory);
    if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

shared_ptr<IDOMGradientStop> IDOMGradientStop::create(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& color,
                                                      double offset) {
    if (!factory || !color) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.offset = offset;
    record.color = color;
    shared_ptr<IDOMGradientStop> stop = createInstance<IDOMGradientStop>(factory);
    if (!stop || !stop->init(record)) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return stop;
}

shared_ptr<IDOMTilingPatternBrush> IDOMTilingPatternBrush::create(IKPLClassFactory* factory,
                                                                  const shared_ptr<IDOMNode>& visual,
                                                                  const RectTmpl<double>& cell, uint8_t paintType,
                                                                  const shared_ptr<IDOMColor>& color, float xStep,
                                                                  float yStep, uint8_t tilingType,
                                                                  const CDOMBrushMatrix& matrix) {
    // The negated comparisons refuse NaN as well as negative sizes; an empty cell is allowed.
    if (!factory || !visual || !(cell.width >= 0) || !(cell.height >= 0)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A coloured pattern has no use for a pattern colour, so passing one is treated as a mistake
    // by the caller.
    if (color && paintType == 1) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.color = color;
    // An uncoloured pattern without a colour gets black, so that getPatternColor and
    // getColoredEquivalent find one and do not throw.
    if (paintType == 2 && !color)
        record.color = IDOMColor::createWith1Component(factory, IDOMColorSpaceDeviceGray::create(factory), 1.0, 0.0);
    record.opacity = 1.0f;
    record.tilingFlag = 1;
    // Turns origin and size into edges, in the order left, top, bottom, right: a cell at 10, 20
    // with width 30 and height 40 becomes 10, 20, 60, 40.
    record.cellBox = CDOMBrushBox{cell.x, cell.y, cell.y + cell.height, cell.x + cell.width};
    record.xStep = xStep;
    record.yStep = yStep;
    record.paintType = paintType;
    record.tilingType = tilingType;
    record.transform = matrix;
    record.visual = visual;
    shared_ptr<IDOMTilingPatternBrush> brush = createInstance<IDOMTilingPatternBrush>(factory);
    if (!brush || !brush->init(record)) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

// --- Gradient helpers --------------------------------------------------------------------------------

void addGradientStop(IKPLClassFactory* factory, const shared_ptr<IDOMGradientBrush>& gradient,
                     const shared_ptr<IDOMColorSpace>& space, const float* values, float alpha, float offset) {
    // Builds a colour from raw values and appends it to the gradient as a new stop. The array must
    // hold a value for each component of the space. Stops may be added in any order, as addStop
    // does not sort.
    if (!factory || !gradient || !space || !values) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColor> colour = createInstance<IDOMColor>(factory);
    if (!colour) brushFail(KPL_ERR_COLOR_CONVERSION, __LINE__);
    // The space is set before the components, since it decides how many there are and what they
    // mean.
    colour->setColorSpace(space, false);
    for (uint32_t i = 0; i < space->getNumComponents(); ++i) colour->setComponent(uint8_t(i), values[i]);
    colour->setAlpha(alpha);
    gradient->addStop(IDOMGradientStop::create(factory, colour, double(offset)));
}

// Looks at the first stop only. For a list that may mix spaces, gradientStopsNeedNormalising tells
// whether the answer holds for the rest.
shared_ptr<IDOMColorSpace> getGradientStopsColorSpace(const CDOMGradientStops& stops) {
    if (stops.empty()) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> space;
    try {
        space = stops[0]->getColor()->getColorSpace();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
    }
    // Reached both when the colour has no space and when reading it failed with an ordinary error,
    // so the caller sees one kind of error for the two.
    if (!space) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Could not retrieve colour space from gradient stop colour");
    return space;
}

bool gradientStopsNeedNormalising(const CDOMGradientStops& stops) {
    if (stops.empty()) return true;
    bool seenZero = false, seenOne = false;
    double previous = 0.0;
    uint64_t previousHash = 0;
    for (uint32_t i = 0; i < stops.size(); ++i) {
        const double offset = stops[i]->getOffset();
        if (offset < 0.0 || offset > 1.0 || (i > 0 && offset < previous)) return true;
        shared_ptr<IDOMColorSpace> space;
        try {
            space = stops[i]->getColor()->getColorSpace();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
        if (!space) domFail(KPL_ERR_BAD_COLOR_SPACE, kBrushPlace, __LINE__, "Unable to get colorspace");
        uint64_t h = 0;
        if (!tryHashOf(space.get(), h)) brushFail(KPL_ERR_GENERAL, __LINE__, "Unable to calculate colorspace hash");
        // Comparing with the stop before is enough: if no neighbours differ, the whole list has
        // the same space.
        if (i > 0 && h != previousHash) return true;
        if (offset == 0.0)
            seenZero = true;
        else if (offset == 1.0)
            seenOne = true;
        previous = offset;
        previousHash = h;
    }
    return !(seenZero && seenOne);
}

// Makes the stop at offset t between a and b, where a must not lie after b and t must be within
// their offsets. The mixing is done in an RGB space chosen by the mode, and the result is
// converted back to the space of a, whatever the space of b is.
shared_ptr<IDOMGradientStop> interpolateGradientStop(IKPLClassFactory* factory,
                                                     const shared_ptr<IDOMGradientStop>& a,
                                                     const shared_ptr<IDOMGradientStop>& b, double t,
                                                     int32_t interpolationMode) {
    if (!factory || !a || !b) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const double lo = a->getOffset(), hi = b->getOffset();
    if (hi < lo || t < lo || t > hi) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Stops out of order, or offset out of bounds!");
    shared_ptr<IDOMColorSpace> space = a->getColor()->getColorSpace();
    if (!space) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Failed to retrieve a gradient stop's color space");
    // Mode 0 mixes in sRGB, other values in scRGB, whose components are linear in light. The same
    // two end colours give different middle colours in the two spaces.
    shared_ptr<IDOMColorSpace> work = interpolationMode != 0 ? shared_ptr<IDOMColorSpace>(IDOMColorSpacescRGB::create(factory))
                                                              : shared_ptr<IDOMColorSpace>(IDOMColorSpacesRGB::create(factory));
    // Clones, because the conversion and mixing below write into the colours; working on the
    // originals would alter the stops that were passed in.
    shared_ptr<IDOMColor> ca = cloneAs<IDOMColor>(a->getColor(), factory);
    shared_ptr<IDOMColor> cb = cloneAs<IDOMColor>(b->getColor(), factory);
    ca->convertToColorSpace(work, 0, 1, factory);
    cb->convertToColorSpace(work, 0, 1, factory);
    // The share of b in the result. For offsets 0 and 0.5 and t at 0.125 it is 0.25, so a
    // component is three quarters of a and one quarter of b. When both stops have the same offset
    // the division has no meaning, and the two are mixed equally.
    double w = (t - lo) / (hi - lo);
    if (hi - lo == 0.0 || !std::isfinite(w)) w = 0.5;
    w = w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
    // Three components suffice, since both working spaces are RGB. The result is written into ca,
    // whose component i is read before it is replaced.
    for (uint8_t i = 0; i < 3; ++i)
        ca->setComponent(i, float(double(ca->getComponent(i)) * (1.0 - w) + double(cb->getComponent(i)) * w));
    ca->setAlpha(float(double(ca->getAlpha()) * (1.0 - w) + double(cb->getAlpha()) * w));
    ca->convertToColorSpace(space, 0, 1, factory);
    shared_ptr<IDOMGradientStop> stop = createInstance<IDOMGradientStop>(factory);
    if (!stop) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    IDOMGradientStop::Data record;
    record.offset = t;
    record.color = ca;
    if (!stop->init(record)) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return stop;
}

// Tells the factory how to make the classes above. They are hidden in an unnamed namespace, so
// other code reaches them through the factory, by class ID; this has to run on a factory before
// the create functions and clone methods are used with it. A new brush class needs its own line
// here.
void registerBrushClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMSolidColorBrush::classID(), &CDOMSolidColorBrush::createObject);
    factory->registerClass(CDOMNullBrush::classID(), &CDOMNullBrush::createObject);
    factory->registerClass(CDOMGradientStop::classID(), &CDOMGradientStop::createObject);
    factory->registerClass(CDOMLinearGradientBrush::classID(), &CDOMLinearGradientBrush::createObject);
    factory->registerClass(CDOMRadialGradientBrush::classID(), &CDOMRadialGradientBrush::createObject);
    factory->registerClass(CDOMTilingPatternBrush::classID(), &CDOMTilingPatternBrush::createObject);
    registerImageBrushClasses(factory);
    registerContentBrushClasses(factory);
}

}  // namespace KPL
