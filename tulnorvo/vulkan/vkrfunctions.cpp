/*
 * Evaluates functions of one or two inputs as colours in a target space, and finds the points
 * where a function may break, so that a range can be divided there. CFunctionColours needs setup
 * before any query; its getters evaluate the function and pass the outputs through the colour
 * scenario. CFunctionDiscontinuities gathers its points in init by walking nested functions,
 * carrying each inner range back to the outermost input, and nextDiscontinuity then looks them up.
 * The two classes share no state.
 */
#include "vkrfunctions.h"

#include <algorithm>
#include <cmath>

#include "kplerror.h"
#include "vkrcolour.h"
#include "vornvulkanerrors.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrfunctions";
// Stitching functions nested deeper than this end the walk (with an error).
constexpr uint32_t kMaxDepth = 64;
// At most this many calculator steps per function.
constexpr uint32_t kMaxSteps = 65536;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void badState(int line = __builtin_LINE()) {
    throwVornInternalError("Internal Error: Bad state in CFunctionColours", kPlace, line);
}

// u of [a, b] onto [c, d].
float mapValue(float u, float a, float b, float c, float d) {
    // Values outside [a, b] are clamped to the ends, and an empty range gives c instead of
    // dividing by zero. Needs a <= b, while c may exceed d. For example, 2.5 of [2, 4] onto [0, 1]
    // gives 0.25.
    if (u < a) return c;
    if (u > b) return d;
    if (a == b) return c;
    return c + (u - a) * (d - c) / (b - a);
}

}  // namespace

// --- Colours --------------------------------------------------------------------------------

void CFunctionColours::setup(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMFunction>& function,
                             const KPL::shared_ptr<CVkRColourScenario>& scenario) {
    if (!factory || !function || !scenario) badArguments();
    const uint32_t inputs = function->getNumInputs();
    // The getters evaluate into fixed arrays of 32 floats and pass at most two inputs, so larger
    // functions are turned away here.
    if (inputs > 2 || function->getNumOutputs() > 32) badArguments();
    m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    m_function = function;
    m_scenario = scenario;
    m_inputs = inputs;
}

void CFunctionColours::convert(const float* values, float* out) const {
    m_scenario->convertComponents(out, getNumComponents(), values, m_function->getNumOutputs());
}

void CFunctionColours::getColour(float t, float* out) const {
    if (!out) badArguments();
    if (!m_factory || !m_function || !m_scenario || m_inputs != 1) badState();
    float values[32] = {};
    m_function->evaluate(&t, values);
    convert(values, out);
}

void CFunctionColours::getColour2(float x, float y, float* out) const {
    if (!out) badArguments();
    if (!m_factory || !m_function || !m_scenario || m_inputs != 2) badState();
    float values[32] = {};
    const float in[2] = {x, y};
    m_function->evaluate(in, values);
    convert(values, out);
}

// Counts the target space's components, not the function's outputs; buffers passed to the getters
// must hold this many floats.
uint32_t CFunctionColours::getNumComponents() const {
    if (!m_scenario) badState();
    return m_scenario->getTargetColorSpace()->getNumComponents();
}

// Compares the colour at one third and two thirds of the way with straight interpolation between
// the ends, allowing 0.02 per component. A component following t squared on [0, 1] fails: at 2/3
// interpolation gives 0.667 and the function 0.444.
bool CFunctionColours::isLinear(float t0, float t1) const {
    if (t0 == t1) return true;
    float a[32], b[32], c[32];
    getColour(t0, a);
    getColour(t1, b);
    const uint32_t n = std::min<uint32_t>(getNumComponents(), 32);
    const double weights[2][2] = {{1 / 3.0, 2 / 3.0}, {2 / 3.0, 1 / 3.0}};
    for (const auto& w : weights) {
        const double w0 = w[0], w1 = w[1];
        const float t = float(double(t1) * w1 + double(t0) * w0);
        getColour(t, c);
        for (uint32_t i = 0; i < n; ++i) {
            const float e = float(double(a[i]) * w0 + double(b[i]) * w1);
            if (double(std::fabs(e - c[i])) > 0.02) return false;
        }
    }
    return true;
}

// --- Discontinuities ----------------------------------------------------------------------

void CFunctionDiscontinuities::init(const KPL::shared_ptr<KPL::IDOMFunction>& function, uint32_t input) {
    if (!function || input >= function->getNumInputs()) badArguments();
    m_values.clear();
    float lo = 0.0f, hi = 0.0f;
    function->getDomain(input, lo, hi);
    if (lo == hi) return;
    if (lo > hi) std::swap(lo, hi);
    // The domain is mapped onto itself with the full weight of 1, so recorded points are in the
    // function's own input units.
    collect(function, input, lo, hi, lo, hi, 1.0);
}

void CFunctionDiscontinuities::collect(const KPL::shared_ptr<KPL::IDOMFunction>& function, uint32_t input, float a,
                                       float b, float c, float d, double weight) {
    collectAt(function, input, a, b, c, d, weight, 0);
}

// [a, b] is the range of this function's input, and [c, d] the matching range of the outermost
// input, in which points are recorded. The weight is the share of the whole that this part stands
// for.
void CFunctionDiscontinuities::collectAt(const KPL::shared_ptr<KPL::IDOMFunction>& function, uint32_t input, float a,
                                         float b, float c, float d, double weight, uint32_t depth) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!function || !(weight >= 0.0)) badArguments();
    if (depth > kMaxDepth) throwVornInternalError("Internal Error: Functions nested too deeply", kPlace);
    if (a == b || c == d) {
        m_values.insert(c);
        return;
    }
    // An encode range may run backwards, such as 1 to 0. Swapping both pairs keeps the mapping and
    // gives mapValue the ascending range it needs.
    if (a > b) {
        std::swap(a, b);
        std::swap(c, d);
    }
    switch (function->getFunctionType()) {
        case KPL::eDOMSampledFunction: {
            auto* sampled = dynamic_cast<KPL::IDOMSampledFunction*>(function.get());
            if (!sampled) return;
            const uint32_t n = sampled->getSize(input);
            if (n == 0) throwVornInternalError("Internal Error: Sampled function has zero dimensions", kPlace);
            float lo = 0.0f, hi = 0.0f;
            function->getDomain(input, lo, hi);
            if (lo == hi) {
                m_values.insert(c);
                m_values.insert(d);
                return;
            }
            const float step = (hi - lo) / float(n);
            for (uint32_t i = 0; i < n; ++i) {
                const float u = lo + float(i) * step;
                if (a < u && u < b) m_values.insert(mapValue(u, a, b, c, d));
            }
            return;
        }
        case KPL::eDOMExponentialFunction:
            m_values.insert(c);
            m_values.insert(d);
            return;
        case KPL::eDOMStitchingFunction: {
            auto* stitching = dynamic_cast<KPL::IDOMStitchingFunction*>(function.get());
            m_values.insert(c);
            m_values.insert(d);
            if (!stitching) return;
            const uint32_t k = stitching->getNumFunctions();
            const KPL::CKPLVector<float>& bounds = stitching->getBounds();
            const KPL::CKPLVector<float>& encode = stitching->getEncode();
            // With k functions, k - 1 bounds and 2k encode values are required; if there are
            // fewer, just the two ends stay recorded.
            if (k == 0 || bounds.size() + 1 < k || encode.size() < 2 * k) return;
            float lo = 0.0f, hi = 0.0f;
            function->getDomain(input, lo, hi);
            for (uint32_t i = 0; i < k; ++i) {
                const float s0 = i == 0 ? lo : bounds[i - 1];
                const float s1 = i + 1 == k ? hi : bounds[i];
                // With domain [0, 1], one bound at 0.25 and [0, 1] mapped onto [0, 10], the pieces
                // become [0, 2.5] and [2.5, 10], with shares 0.25 and 0.75. A piece lying outside
                // [a, b] is clamped to a single point, and the recursion stops there.
                const float m0 = mapValue(s0, a, b, c, d), m1 = mapValue(s1, a, b, c, d);
                m_values.insert(m0);
                m_values.insert(m1);
                const double share = weight * std::fabs(double(s1) - double(s0)) / std::fabs(double(b) - double(a));
                collectAt(stitching->getFunction(i), input, encode[2 * i], encode[2 * i + 1], m0, m1, share,
                          depth + 1);
            }
            return;
        }
        case KPL::eDOMGroupingFunction: {
            auto* grouping = dynamic_cast<KPL::IDOMGroupingFunction*>(function.get());
            if (!grouping) return;
            // The grouped functions take the same input, so the range and weight pass on unchanged
            // and their points merge in one set.
            for (uint32_t i = 0; i < grouping->getNumFunctions(); ++i)
                collectAt(grouping->getFunction(i), input, a, b, c, d, weight, depth + 1);
            return;
        }
        case KPL::eDOMPostScriptCalculatorFunction: {
            // A share can exceed 1 when an encode range is narrower than the
            // domain it stands for; the steps stay bounded all the same.
            const double steps = std::ceil(double(float(weight * 256.0)));
            // The cap is tested before the cast, since converting a double too large for uint32_t
            // is undefined. A weight of 1 gives 256 evenly spaced points, and 0.25 gives 64.
            const uint32_t n = steps > double(kMaxSteps) ? kMaxSteps : uint32_t(steps);
            float lo = 0.0f, hi = 0.0f;
            function->getDomain(input, lo, hi);
            if (lo == hi) {
                m_values.insert(c);
                m_values.insert(d);
                return;
            }
            if (n == 0) return;
            const float step = (b - a) / float(n);
            for (uint32_t i = 0; i < n; ++i) {
                const float u = a + float(i) * step;
                if (lo < u && u < hi) m_values.insert(mapValue(u, a, b, c, d));
            }
            return;
        }
        default: return;
    }
}

// Returns the first recorded point strictly after a, or b if none comes before it, so repeated
// calls advance through a range. With points 0, 2.5 and 10, (0, 10) gives 2.5 and (2.5, 5) gives
// 5.
float CFunctionDiscontinuities::nextDiscontinuity(float a, float b) const {
    auto it = m_values.upper_bound(a);
    if (it == m_values.end() || *it > b) return b;
    return *it;
}

}  // namespace TulnOrvo
