/*
 * Replaces a function by a table of its values. sampleFunction checks the number of inputs and
 * outputs, picks a grid size, and fills a record with the domain, encoding and ranges; the grid
 * walk then evaluates the function at each point and stores one byte per output. The finished
 * record initialises a sampled function made by the factory. Failures are thrown, so the returned
 * pointer is never null.
 */
#include "samplefunction.h"

#include "dombase.h"
#include "kplerror.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\support\\samplefunction";

constexpr uint64_t kMaxGridPoints = uint64_t(1) << 20;
constexpr uint64_t kMaxTableBytes = uint64_t(1) << 26;

[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    if (text) throwKPLErrorWithMessage(code, kPlace, line, text);
    throwKPLError(code, kPlace, line);
}

struct COutputScale {
    float minimum = 0.0f;
    float factor = 255.0f;  // 255 / (maximum - minimum)
};

// One grid point: the function at x, its outputs stored as bytes against
// their ranges. Out-of-range values (possible with a space's ranges) are
// clamped rather than wrapped.
void sampleFunctionPoint(const IDOMFunction& function, const float* x, const COutputScale* scales, uint32_t outputs,
                         uint8_t* table) {
    if (outputs > 32) fail(KPL_ERR_GENERAL, __LINE__, "Invalid number of outputs in a function");
    float v[32];
    function.evaluate(x, v);
    for (uint32_t j = 0; j < outputs; ++j) {
        // Adding 0.5 before the cast truncates rounds to nearest: with a range of 0 to 1, an
        // output of 0.5 gives 127.5 + 0.5 = 128.
        const float b = scales[j].factor * (v[j] - scales[j].minimum) + 0.5f;
        table[j] = b >= 255.0f ? 255 : (b >= 0.0f ? uint8_t(b) : 0);  // a NaN goes to 0
    }
}

// Every grid point in table order (the first input fastest). Positions are
// reached by adding each input's step again and again in single precision,
// the last input changing slowest.
void sampleFunctionGrid(const IDOMFunction& function, uint32_t inputs, uint32_t size, const float* minimum,
                        const float* step, const COutputScale* scales, uint32_t outputs, uint8_t* table) {
    if (size == 0) fail(KPL_ERR_GENERAL, __LINE__, "Invalid size for sampled function");
    float x[32];
    uint32_t count[32];
    for (uint32_t i = 0; i < inputs; ++i) {
        x[i] = minimum[i];
        count[i] = 0;
    }
    for (;;) {
        sampleFunctionPoint(function, x, scales, outputs, table);
        table += outputs;
        // Works like an odometer: an input that has made size steps returns to its minimum and
        // carries into the next. With two inputs of size 45, the second moves once per 45 points.
        // A carry out of the last input ends the walk.
        uint32_t i = 0;
        for (; i < inputs; ++i) {
            x[i] += step[i];
            if (++count[i] < size) break;
            x[i] = minimum[i];
            count[i] = 0;
        }
        if (i == inputs) return;
    }
}

}  // namespace

uint32_t sampleFunctionGridSize(uint32_t inputs) {
    // Points per input fall as inputs are added, which holds the table down: 45 squared is 2025
    // points for two inputs, 13 cubed is 2197 for three. From eight inputs on, only the two ends
    // of each domain are sampled.
    static constexpr uint32_t kSizes[8] = {0, 255, 45, 13, 7, 5, 4, 3};
    if (inputs == 0 || inputs > 32) return 0;
    return inputs < 8 ? kSizes[inputs] : 2;
}

shared_ptr<IDOMFunction> sampleFunction(IKPLClassFactory* factory, const shared_ptr<IDOMFunction>& function,
                                        const shared_ptr<IDOMColorSpace>& space) {
    if (!factory || !function) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t m = function->getNumInputs(), n = function->getNumOutputs();
    if (m == 0 || n == 0 || m > 32 || n > 32)
        fail(KPL_ERR_GENERAL, __LINE__, "Unexpected number of input and outputs while sampling a function");
    const uint32_t b = sampleFunctionGridSize(m);
    uint64_t points = 1;
    // Stopping once the limit is passed keeps the product from overflowing. At two points per
    // input, 20 inputs give exactly 2^20 points and pass, while 21 are refused.
    for (uint32_t i = 0; i < m && points <= kMaxGridPoints; ++i) points *= b;
    if (points > kMaxGridPoints || points * n > kMaxTableBytes)
        fail(KPL_ERR_GENERAL, __LINE__, "Sampled function table would be too large");

    IDOMSampledFunction::Data record;
    record.numInputs = m;
    record.numOutputs = n;
    record.bitsPerSample = 8;
    record.order = 0;
    float minimum[32], step[32];
    for (uint32_t i = 0; i < m; ++i) {
        float lo = 0.0f, hi = 1.0f;
        function->getDomain(i, lo, hi);
        record.domain.push_back(lo);
        record.domain.push_back(hi);
        record.size.push_back(b);
        record.encode.push_back(0.0f);
        record.encode.push_back(float(b - 1));
        minimum[i] = lo;
        // The checks above leave m between 1 and 32, so b is at least 2 and the divisor is never
        // zero.
        step[i] = (hi - lo) / float(b - 1);
    }
    const uint32_t spaceComponents = space ? space->getNumComponents() : 0;
    COutputScale scales[32];
    for (uint32_t j = 0; j < n; ++j) {
        float lo = 0.0f, hi = 1.0f;
        // A range from the colour space wins over the function's own; 0 to 1 serves when neither
        // gives one.
        const bool fromSpace = j < spaceComponents && space->getComponentRange(uint8_t(j), lo, hi);
        if (!fromSpace && !function->getRange(j, lo, hi)) lo = 0.0f, hi = 1.0f;
        record.range.push_back(lo);
        record.range.push_back(hi);
        scales[j].minimum = lo;
        scales[j].factor = 255.0f / (hi - lo);
    }
    record.decode = record.range;
    record.samples.resize(uint32_t(points * n));
    sampleFunctionGrid(*function, m, b, minimum, step, scales, n, record.samples.data());

    shared_ptr<IDOMSampledFunction> sampled =
        createInstance<IDOMSampledFunction>(factory, DOMClassID::CDOMSampledFunction);
    if (!sampled || !sampled->init(record)) fail(KPL_ERR_GENERAL, __LINE__, "Failed to initialise a sampled function");
    return sampled;
}

}  // namespace KPL
