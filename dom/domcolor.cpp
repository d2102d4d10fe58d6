/*
 * Creates colours and keeps their components in step with their colour space. The create functions
 * check their arguments and pass through one helper, which sets the space, then the alpha, then
 * the components. Setting a component clamps it to the range its space reports, and changing the
 * space either refits the values or resets them. Conversion and the gamut test first reduce
 * Indexed and DeviceN colours to a simpler one, then hand the values to the colour manager. A
 * failure in the colour manager during conversion leaves a colour without components, which must
 * be given a space again before it can be read.
 */
#include "complexcolour.h"
#include "domcolorimpl.h"
#include "dompaint.h"
#include "domutil.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "dom\\domcolor";

[[noreturn]] void badArguments(int line, const char* message = nullptr) {
    domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, line, message);
}

// The common tail of the create functions: a new colour in the space, with
// the alpha and the components set through the colour's own setters.
shared_ptr<IDOMColor> makeColor(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space, float alpha,
                                const float* components, uint32_t count) {
    shared_ptr<IDOMColor> color = createInstance<IDOMColor>(factory);
    if (!color) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    // The space has to come first: it sizes the component array, and setComponent refuses to work
    // without a space. No reset is needed, as the loop below overwrites every component.
    color->setColorSpace(space, false);
    // Alpha outside the unit interval is an error here, whereas a component outside its range is
    // clamped by setComponent.
    color->setAlpha(alpha);
    for (uint32_t i = 0; i < count; ++i) color->setComponent(uint8_t(i), components[i]);
    return color;
}

// The space must have exactly the number of components the caller passes; the null tests run first
// because the count is read from the space.
void checkFixedCount(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space, uint32_t count) {
    if (!factory || !space || space->getNumComponents() != count) badArguments(__LINE__);
}

}  // namespace

shared_ptr<IDOMColor> IDOMColor::createWith1Component(IKPLClassFactory* factory,
                                                      const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                      double c0) {
    checkFixedCount(factory, space, 1);
    const float c[] = {float(c0)};
    return makeColor(factory, space, float(alpha), c, 1);
}

shared_ptr<IDOMColor> IDOMColor::createWith2Components(IKPLClassFactory* factory,
                                                       const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                       double c0, double c1) {
    checkFixedCount(factory, space, 2);
    const float c[] = {float(c0), float(c1)};
    return makeColor(factory, space, float(alpha), c, 2);
}

shared_ptr<IDOMColor> IDOMColor::createWith3Components(IKPLClassFactory* factory,
                                                       const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                       double c0, double c1, double c2) {
    checkFixedCount(factory, space, 3);
    const float c[] = {float(c0), float(c1), float(c2)};
    return makeColor(factory, space, float(alpha), c, 3);
}

shared_ptr<IDOMColor> IDOMColor::createWith4Components(IKPLClassFactory* factory,
                                                       const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                       double c0, double c1, double c2, double c3) {
    checkFixedCount(factory, space, 4);
    const float c[] = {float(c0), float(c1), float(c2), float(c3)};
    return makeColor(factory, space, float(alpha), c, 4);
}

shared_ptr<IDOMColor> IDOMColor::createWith32Components(IKPLClassFactory* factory,
                                                        const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                        const double (&components)[32]) {
    if (!factory || !space) badArguments(__LINE__);
    // More than 32 components would read past the values given.
    const uint32_t n = space->getNumComponents();
    if (n > 32) badArguments(__LINE__);
    float c[32];
    // Only the first n values are used; for a space of 3 components the other 29 are ignored.
    for (uint32_t i = 0; i < n; ++i) c[i] = float(components[i]);
    return makeColor(factory, space, float(alpha), c, n);
}

// The array must hold at least as many values as the space has components; its length cannot be
// checked here.
shared_ptr<IDOMColor> IDOMColor::createFromArray(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space,
                                                 float alpha, const float* components) {
    if (!factory || !space || !isUnitInterval(alpha) || !components) badArguments(__LINE__);
    return makeColor(factory, space, alpha, components, space->getNumComponents());
}

shared_ptr<IDOMColor> IDOMColor::createFromVector(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space,
                                                  float alpha, const CKPLVector<float>& components) {
    if (!factory || !space || components.size() != space->getNumComponents()) badArguments(__LINE__);
    return createFromArray(factory, space, alpha, &components[0]);  // an empty vector is error 17
}

shared_ptr<IKPLObject> CDOMColor::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMColor>();
}

// A colour with no space or with released components cannot be copied. The copy refers to the same
// colour space object and gets its values through the setters.
bool CDOMColor::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!m_space || !m_hasComponents || !factory) return false;
    shared_ptr<IKPLObject> made;
    factory->createInstance(made, classID(), nullptr);
    out = std::move(made);
    auto* copy = dynamic_cast<IDOMColor*>(out.get());
    if (!copy) return false;
    copy->setColorSpace(m_space, true);
    copy->setAlpha(m_alpha);
    for (uint32_t i = 0; i < m_components.size(); ++i) copy->setComponent(uint8_t(i), m_components[i]);
    return true;
}

void CDOMColor::setAlpha(float alpha) {
    if (!isUnitInterval(alpha)) badArguments(__LINE__);
    m_alpha = alpha;
}

shared_ptr<IDOMColorSpace> CDOMColor::getColorSpace() const {
    if (!m_space) domFail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "IDOMColor has NULL colorspace");
    return m_space;
}

// The first space given to a colour allocates the components. Later, a space with the same number
// of components keeps the values, clamped to the new ranges, and one with a different number
// resets them all. So going from 3 to 4 components loses the old values, whatever reset says.
void CDOMColor::setColorSpace(const shared_ptr<IDOMColorSpace>& space, bool reset) {
    if (!space) badArguments(__LINE__);
    if (m_hasComponents && !m_space) domFail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "IDOMColor has NULL color space");
    const uint32_t n = space->getNumComponents();
    shared_ptr<IDOMColorSpace> old = m_space;  // kept until the components are fitted
    // Must precede the fitting below, because setComponent and resetComponents take their ranges
    // from m_space.
    m_space = space;
    if (!m_hasComponents) {
        allocateComponents(uint8_t(n));
        m_hasComponents = true;
        // reset matters only in this first-time case. A caller that passes false is expected to
        // set every component itself.
        if (reset) resetComponents();
        return;
    }
    const uint32_t m = old->getNumComponents();
    if (n == m) {
        // Storing a value onto itself looks idle but clamps it to the new space: 80 from a range
        // of 0 to 100 becomes 1 in a range of 0 to 1.
        for (uint32_t i = 0; i < n; ++i) setComponent(uint8_t(i), m_components[i]);
    } else {
        allocateComponents(uint8_t(n));
        resetComponents();
    }
}

void CDOMColor::allocateComponents(uint8_t count) {
    // Up to four values live inside the colour; more take an array of their own.
    m_components.resize(count);
}

void CDOMColor::resetComponents() {
    if (!m_space || !m_hasComponents) badArguments(__LINE__);
    for (uint32_t i = 0; i < m_components.size(); ++i) {
        float lo = 0, hi = 0;
        // The start value is the lower bound and not necessarily zero: a range of -128 to 127
        // starts at -128. Zero is used where the space reports no range.
        m_components[i] = m_space->getComponentRange(uint8_t(i), lo, hi) ? lo : 0.0f;
    }
}

float CDOMColor::getComponent(uint8_t index) const {
    if (!m_space || !m_hasComponents) domFail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Invalid color object");
    if (index >= m_components.size()) badArguments(__LINE__, "Invalid index");
    return m_components[index];
}

void CDOMColor::setComponent(uint8_t index, float value) {
    if (!m_space || !m_hasComponents || index >= m_components.size()) badArguments(__LINE__);
    float lo = 0, hi = 0;
    // Where the space reports no range, the value is stored as given.
    if (m_space->getComponentRange(index, lo, hi)) value = value < lo ? lo : (hi < value ? hi : value);
    m_components[index] = value;
}

// m_space stays set, but the cleared flag makes getComponent fail and the next setColorSpace
// allocate afresh.
void CDOMColor::releaseComponents() {
    m_components.resize(0);
    m_hasComponents = false;
}

void CDOMColor::convertToColorSpace(const shared_ptr<IDOMColorSpace>& target, uint32_t options, uint32_t intent,
                                    IKPLClassFactory* factory) {
    if (!target || !factory || !m_hasComponents) badArguments(__LINE__);
    if (!m_space) domFail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "IDOMColor has NULL colorspace");
    const uint32_t d = target->getNumComponents();
    // The converted values go through a fixed array of 32 floats.
    if (d > 32) badArguments(__LINE__);
    const int32_t type = m_space->getColorSpaceType();
    if (type == eDOMColorSpaceIndexed || type == eDOMColorSpaceDeviceN) {
        shared_ptr<IDOMColor> simple(this);
        // The pointer tells the outcome: null means the colour paints nothing, another object is
        // the simplified colour, and this same object means there is nothing to take over.
        simplifyComplexColour(factory, simple);
        if (!simple) {
            // Paints nothing: the target space, reset, and no opacity.
            setColorSpace(target, true);
            m_alpha = 0.0f;
            return;
        }
        shared_ptr<IDOMColorSpace> simpleSpace;
        try {
            simpleSpace = simple->getColorSpace();
        } catch (const IKPLError& e) {
            // Other errors leave simpleSpace null and are reported by the check below as a bad
            // colour space.
            if (isPanic(e)) throw;
        }
        if (!simpleSpace) domFail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Unable to get simplified colorspace");
        if (simple.get() != this) {
            const uint32_t n = simpleSpace->getNumComponents();
            float values[32];
            for (uint32_t i = 0; i < n && i < 32; ++i) values[i] = simple->getComponent(uint8_t(i));
            // Sizes the components for the simpler space before its values are written over them.
            setColorSpace(simpleSpace, false);
            for (uint32_t i = 0; i < n && i < 32; ++i) setComponent(uint8_t(i), values[i]);
        }
    }
    // Taken after the simplification, so the transform starts from the simpler space where there
    // was one, and kept because m_space is overwritten next.
    shared_ptr<IDOMColorSpace> source = m_space;
    const uint32_t s = m_components.size();
    m_space = target;
    shared_ptr<IColorManager> cm = paint::findColorManager(factory);
    if (!cm) {
        // m_space already names the target while the components still belong to the source.
        // Releasing them keeps old values from being read as target values.
        releaseComponents();
        domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Unable to create cmm object");
    }
    float result[32] = {};
    try {
        cm->transformColors(1, false, source, target, int32_t(intent), int32_t(options), m_components.data(), result);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        releaseComponents();
        throwKPLError(KPL_ERR_COLOR_CONVERSION, kPlace, __LINE__);
    }
    // Resized only now, because the transform reads its input from m_components. Going from 4 to 3
    // components, s is 4 and d is 3.
    if (s != d) allocateComponents(uint8_t(d));
    // Written directly, so unlike setComponent this does not clamp the results.
    for (uint32_t i = 0; i < d; ++i) m_components[i] = result[i];
}

// Starts from the hash of the space, then adds alpha and the components in order. A colour without
// components or whose space cannot be hashed has no hash.
bool CDOMColor::computeHash(uint64_t& hash) {
    if (!m_hasComponents || !m_space) return false;
    hash = 0;
    if (!paint::tryHashOf(m_space.get(), hash)) return false;
    paint::hashPod(m_alpha, hash);
    for (uint32_t i = 0; i < m_components.size(); ++i) paint::hashPod(m_components[i], hash);
    return true;
}

bool CDOMColor::isInGamut(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, int32_t intent,
                          int32_t blackPointMode) {
    if (!target || !factory || !m_space) badArguments(__LINE__);
    shared_ptr<IDOMColor> colour(this);
    const int32_t type = m_space->getColorSpaceType();
    if (type == eDOMColorSpaceIndexed || type == eDOMColorSpaceDeviceN) {
        // Simplifies a copy, so that asking the question leaves this colour's space and components
        // alone.
        colour = cloneAs<IDOMColor>(colour, factory);
        simplifyComplexColour(factory, colour);
        // A colour that paints nothing counts as inside any gamut.
        if (!colour) return true;
    }
    shared_ptr<IDOMColorSpace> space;
    try {
        space = colour->getColorSpace();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
    }
    if (!space) domFail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Unable to get colorspace");
    const uint32_t n = space->getNumComponents();
    float values[32] = {};
    for (uint32_t i = 0; i < n && i < 32; ++i) values[i] = colour->getComponent(uint8_t(i));
    shared_ptr<IColorManager> cm = paint::findColorManager(factory);
    if (!cm) domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Unable to create cmm object");
    try {
        return cm->isInGamut(1, space, target, intent, blackPointMode, values);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        // domFail does not return, so every path out of this function gives a result or throws.
        domFail(KPL_ERR_COLOR_CONVERSION, kPlace, __LINE__);
    }
}

}  // namespace KPL
