// Sampled, exponential, stitching and grouping functions.
#include <atomic>
#include <cmath>
#include <vector>

#include "dombase.h"
#include "domfunctionimpl.h"
#include "dompaint.h"

namespace KPL {

using namespace paint;

namespace {

// Adds the shared place name to an error. It must not return: readSample, for one, ends its
// default case with this call and has no value to give after it.
[[noreturn]] void fnFail(int code, int line, const char* text = nullptr) { domFail(code, kFunctionPlace, line, text); }

// Limits are stored flat as minimum, maximum, minimum, maximum, so three inputs need six floats.
bool validPairs(const CKPLVector<float>& v, uint32_t count) { return v.size() == 2 * count; }

// What every function class shares: the nesting depth and the cached hash.
template <class I>
class CDOMFunctionBase : public I {
public:
    // A stored zero stands for not yet computed. A failed computation is not stored, so the next
    // call tries again, and a hash that really is zero is worked out anew each time. Relaxed order
    // is enough because the number stands alone: threads racing here over the same data store the
    // same value.
    bool computeHash(uint64_t& hash) override {
        const uint64_t cached = m_hash.load(std::memory_order_relaxed);
        if (cached) {
            hash = cached;
            return true;
        }
        uint64_t h = 0;
        if (!computeHashUncached(h)) return false;
        m_hash.store(h, std::memory_order_relaxed);
        hash = h;
        return true;
    }
    uint32_t depth() const { return m_depth; }

protected:
    virtual bool computeHashUncached(uint64_t& hash) const = 0;
    // The init methods below call this before they check the record. A refused record therefore
    // costs a recomputation, but a hash of replaced data is not left behind.
    void resetHash() { m_hash.store(0, std::memory_order_relaxed); }

    std::atomic<uint64_t> m_hash{0};
    // One level for a function without sub-functions; stitching and grouping replace it with the
    // deepest level below them plus one.
    uint32_t m_depth = 1;
};

template <class C>
bool cloneFromRecord(const typename C::Data& record, shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) {
    // Cleared first so that a failure, a null factory included, leaves the caller with null and
    // not an earlier object. Only the record is handed over, so the cached hash stays behind.
    out.reset();
    return factory && factory->createInstance(out, C::classID(), &record) && out;
}

// Sub-functions of one input count and n outputs (stitching) or one output
// (grouping); the deepest nesting below them.
uint32_t deepestOf(const CKPLVector<shared_ptr<IDOMFunction>>& functions) {
    // An empty list gives 0. A plain function (1) beside a grouping of plain functions (2) gives
    // 2, and the caller adds its own level to reach 3.
    uint32_t d = 0;
    for (const auto& f : functions) d = std::max(d, functionDepth(f.get()));
    return d;
}

// --- Sampled -----------------------------------------------------------------------

class CDOMSampledFunction : public CDOMFunctionBase<IDOMSampledFunction> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMSampledFunction; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMSampledFunction>();
    }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFromRecord<CDOMSampledFunction>(m_data, out, factory);
    }

    int32_t getFunctionType() const override { return eDOMSampledFunction; }
    uint32_t getNumInputs() const override {
        if (m_data.numInputs == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "Function has zero inputs");
        return m_data.numInputs;
    }
    uint32_t getNumOutputs() const override {
        if (m_data.numOutputs == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "Function has zero outputs");
        return m_data.numOutputs;
    }
    void getDomain(uint32_t index, float& minimum, float& maximum) const override {
        if (index >= m_data.numInputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.domain[2 * index];
        maximum = m_data.domain[2 * index + 1];
    }
    bool getRange(uint32_t index, float& minimum, float& maximum) const override {
        if (m_data.range.empty()) return false;
        if (index >= m_data.numOutputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.range[2 * index];
        maximum = m_data.range[2 * index + 1];
        return true;
    }
    void evaluate(const int32_t* in, float* out) const override;
    void evaluate(const float* in, float* out) const override;

    uint32_t getSize(uint32_t input) const override { return m_data.size[input]; }
    uint8_t getBitsPerSample() const override {
        if (m_data.bitsPerSample == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "Missing bits per sample in sampled function");
        return m_data.bitsPerSample;
    }
    int32_t getOrder() const override { return m_data.order; }
    void getEncode(uint32_t input, float& minimum, float& maximum) const override {
        if (input >= m_data.numInputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.encode[2 * input];
        maximum = m_data.encode[2 * input + 1];
    }
    void getDecode(uint32_t output, float& minimum, float& maximum) const override {
        if (output >= m_data.numOutputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.decode[2 * output];
        maximum = m_data.decode[2 * output + 1];
    }
    const CKPLVector<uint8_t>& getSamples() const override { return m_data.samples; }

private:
    bool computeHashUncached(uint64_t& hash) const override;
    void interpolate(const float* e, float* out) const;
    uint32_t readSample(uint64_t bit) const;

    Data m_data;
    // No limit until init gives it one.
    mutable CFunctionValueCache m_cache;
};

// Works on a local copy and moves it into m_data at the end, so a refused record leaves the
// earlier data in place. A record of the wrong type or with missing parts fails silently;
// inconsistent sizes also give a warning.
bool CDOMSampledFunction::init(const CClassParams& record) {
    resetHash();
    const auto* r = dynamic_cast<const Data*>(&record);
    if (!r || r->numInputs == 0 || r->numOutputs == 0 || r->domain.empty() || r->size.empty() ||
        r->bitsPerSample > 32 || r->order > 1 || r->samples.empty())
        return false;
    Data d;
    d.numInputs = r->numInputs;
    d.numOutputs = r->numOutputs;
    d.bitsPerSample = r->bitsPerSample;
    d.order = r->order;
    d.domain = r->domain;
    d.size = r->size;
    d.range = r->range;
    // With no encode given, each domain spans its whole table: size 5 gives 0 to 4, the first and
    // last sample positions.
    if (r->encode.empty()) {
        for (uint32_t i = 0; i < d.size.size(); ++i) {
            d.encode.push_back(0.0f);
            d.encode.push_back(float(d.size[i]) - 1.0f);
        }
    } else {
        d.encode = r->encode;
    }
    // Without decode values, samples from zero to full scale map onto the range itself.
    d.decode = !r->decode.empty() ? r->decode : d.range;
    d.samples = r->samples;

    constexpr const char* kName = "KPL::CDOMSampledFunction::init";
    const uint32_t m = d.numInputs, n = d.numOutputs;
    const char* problem = nullptr;
    const uint8_t bps = d.bitsPerSample;
    if (!validPairs(d.domain, m))
        problem = "Incorrect size of domain vector!";
    else if (!validPairs(d.range, n))
        problem = "Incorrect size of range vector!";
    else if (uint32_t(d.order) >= 2)
        problem = "Invalid interpolation method!";
    else if (d.size.size() != m)
        problem = "Invalid size vector!";
    else if (bps != 1 && bps != 2 && bps != 4 && bps != 8 && bps != 12 && bps != 16 && bps != 24 && bps != 32)
        problem = "Invalid BitsPerSample!";
    else if (!d.encode.empty() && !validPairs(d.encode, m))
        problem = "Incorrect size of encode vector!";
    else if (!validPairs(d.decode, n))
        problem = "Incorrect size of decode vector!";  // evaluation reads two decode values per output
    if (!problem) {
        // The table size in bits, refused when it does not fit 32 bits of bytes.
        uint64_t bits = uint64_t(bps) * n;
        bool overflow = bits > 0xFFFFFFFFull;
        for (uint32_t i = 0; i < m && !overflow; ++i) {
            // A zero size leaves nothing to read, and interpolate takes size minus one as the
            // highest position.
            if (d.size[i] == 0) {
                problem = "Invalid size vector!";
                break;
            }
            bits *= d.size[i];
            overflow = bits > 0x7FFFFFFFFull;
        }
        if (!problem) {
            // Rounded up to whole bytes: three 12-bit samples take 36 bits and so 5 bytes. Too
            // little data is refused; extra bytes are cut off, as interpolate works out its last
            // index from the length of the samples.
            const uint64_t expected = (bits + 7) / 8;
            if (overflow || expected > 0xFFFFFFFFull)
                problem = "Size of table data is not as expected!";
            else if (d.samples.size() < expected)
                problem = "Size of table data is not as expected!";
            else if (d.samples.size() > expected)
                d.samples.resize(uint32_t(expected));
        }
    }
    if (problem) {
        reportWarningMessage(kName, problem);
        return false;
    }
    m_data = std::move(d);
    m_cache.setCostLimit(500);
    return true;
}

// Reads one sample, high bits first, starting at the given bit offset. The offset must be a
// multiple of the sample width, so that samples under 8 bits do not straddle a byte, and the
// caller must keep it inside the table.
uint32_t CDOMSampledFunction::readSample(uint64_t bit) const {
    const uint8_t* p = m_data.samples.data();
    const uint8_t bps = m_data.bitsPerSample;
    const uint64_t byte = bit >> 3;
    switch (bps) {
        case 1:
        case 2:
        case 4: {
            // For a 2-bit sample at bit offset 4 the shift is 8 - 4 - 2 = 2, which picks the third
            // pair of bits from the top.
            const uint32_t shift = 8 - uint32_t(bit & 7) - bps;
            return (p[byte] >> shift) & ((1u << bps) - 1);
        }
        case 8: return p[byte];
        case 12: {
            // Three nibbles, most significant first; may start mid-byte.
            uint32_t v = 0;
            for (int k = 0; k < 3; ++k) {
                // With bytes 0x12 0x34 0x56 the second sample starts at bit 12: the low half of
                // 0x34, then both halves of 0x56, giving 0x456.
                const uint64_t nb = bit + 4 * uint64_t(k);
                const uint8_t b = p[nb >> 3];
                v = (v << 4) | ((nb & 7) ? (b & 0xF) : (b >> 4));
            }
            return v;
        }
        case 16: return (uint32_t(p[byte]) << 8) | p[byte + 1];
        case 24: return (uint32_t(p[byte]) << 16) | (uint32_t(p[byte + 1]) << 8) | p[byte + 2];
        case 32:
            return (uint32_t(p[byte]) << 24) | (uint32_t(p[byte + 1]) << 16) | (uint32_t(p[byte + 2]) << 8) | p[byte + 3];
        default:
            fnFail(KPL_ERR_GENERAL, __LINE__, "Invalid depth of sampled function table");
    }
}

// Reads the samples at the corners of the grid cell around e, blends them linearly one input at a
// time, then scales and decodes. The positions in e are table coordinates, already mapped through
// encode, and the results are not yet held to the range.
void CDOMSampledFunction::interpolate(const float* e, float* out) const {
    const uint32_t m = m_data.numInputs, n = m_data.numOutputs;
    if (m > 32) fnFail(KPL_ERR_GENERAL, __LINE__, "Too many inputs to a Type 0 sampled function");
    const uint8_t bps = m_data.bitsPerSample;
    if (bps == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "Invalid depth of Type 0 sampled function");
    // Index of the last whole group of n samples: 12 bytes with 3 outputs of 8 bits give 96 / 24 -
    // 1 = 3. The subtraction needs data for at least one group.
    const uint64_t maxIndex = uint64_t(m_data.samples.size()) * 8 / (uint64_t(n) * bps) - 1;

    // Only inputs with a fraction add corners: the others read the same sample
    // on both sides, so their interpolation step changes nothing.
    uint64_t base = 0;
    float fraction[32];
    uint64_t stride[32];
    uint32_t active[32];
    uint32_t k = 0;
    uint64_t s = 1;
    for (uint32_t i = 0; i < m; ++i) {
        stride[i] = s;
        s *= m_data.size[i];
    }
    // The first input varies fastest, so sizes 4 and 3 give strides 1 and 4. Going from the last
    // input down builds base by multiplying: position (2, 1) gives 1, then 2 + 4 * 1 = 6, which
    // agrees with 2 * 1 + 1 * 4 by the strides.
    for (int32_t i = int32_t(m) - 1; i >= 0; --i) {
        float v = e[i];
        const float top = float(m_data.size[uint32_t(i)]) - 1.0f;
        v = v < 0.0f ? 0.0f : (v > top ? top : v);
        // A NaN fails both comparisons above and comes through the clamp, so it is caught here
        // before it can turn into an index.
        if (!(v == v)) v = 0.0f;
        // At the upper end v equals top, the fraction is 0 and the input adds no corner, so no
        // neighbour past its last sample is asked for.
        const float ip = std::floor(v);
        fraction[i] = v - ip;
        base = uint64_t(ip) + uint64_t(m_data.size[uint32_t(i)]) * base;
    }
    for (uint32_t i = 0; i < m; ++i)
        if (fraction[i] != 0.0f) active[k++] = i;
    // Each fractional input doubles the corners; 24 of them already make 16,777,216. More is
    // reported as lack of memory without being tried.
    if (k > 24) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kFunctionPlace, __LINE__);
    const uint64_t corners = uint64_t(1) << k;
    const uint64_t values = corners * n;
    // Small cases stay on the stack: 3 fractional inputs with 4 outputs fill the 32 places
    // exactly, while 5 outputs need 40 and go to the heap.
    float local[32];
    std::vector<float> heap;
    float* v = local;
    if (values > 32) {
        try {
            heap.resize(size_t(values));
        } catch (const std::bad_alloc&) {
            throwKPLError(KPL_ERR_OUT_OF_MEMORY, kFunctionPlace, __LINE__);
        }
        v = heap.data();
    }
    // Bit a of c tells whether the corner lies one step up along active[a]: c = 0 is the base
    // corner and, with two fractional inputs, c = 3 is up along both.
    for (uint64_t c = 0; c < corners; ++c) {
        uint64_t idx = base;
        for (uint32_t a = 0; a < k; ++a)
            if (c & (uint64_t(1) << a)) idx += stride[active[a]];
        // readSample does not check its offset, so the index is held to the last whole group here.
        if (idx > maxIndex) idx = maxIndex;
        const uint64_t bit = idx * n * bps;
        for (uint32_t j = 0; j < n; ++j) v[c * n + j] = float(readSample(bit + uint64_t(j) * bps));
    }
    // Each pass merges pairs of blocks along one input and leaves the result in the lower block.
    // With one output, corners 10, 20, 30, 40 and both fractions 0.5, the first pass puts 15 in
    // v[0] and 35 in v[2], and the second puts 25 in v[0]. The order of the passes must match the
    // bit order of c above. The leftovers in the upper blocks do not reach the first n values.
    for (uint32_t a = 0; a < k; ++a) {
        const float f = fraction[active[a]];
        const uint64_t block = uint64_t(n) << a;
        for (uint64_t p = 0; p < values; p += 2 * block)
            for (uint64_t t = 0; t < block; ++t) v[p + t] = (v[p + block + t] - v[p + t]) * f + v[p + t];
    }
    const float scale = bps == 32 ? 2.3283064e-10f : 1.0f / float((uint64_t(1) << bps) - 1);
    for (uint32_t j = 0; j < n; ++j) {
        const float s01 = v[j] * scale;
        // Maps 0 to 1 onto the decode pair: with decode -1 and 1, sample 0 gives -1 and a
        // full-scale sample gives 1.
        out[j] = s01 * (m_data.decode[2 * j + 1] - m_data.decode[2 * j]) + m_data.decode[2 * j];
    }
}

// Looks the inputs up in the cache; on a miss it maps them from domain to encode, interpolates,
// clips to the range and stores the result. Stored values are already clipped, so a hit returns
// them as they are.
void CDOMSampledFunction::evaluate(const float* in, float* out) const {
    if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t m = m_data.numInputs, n = m_data.numOutputs;
    if (m > 32) fnFail(KPL_ERR_GENERAL, __LINE__, "Sampled function has invalid number of inputs");
    uint64_t key = 0;
    hashData64(in, uint32_t(m * sizeof(float)), &key);
    CKPLVector<float, 1> cached;
    if (m_cache.find(key, cached)) {
        if (cached.size() != n)
            fnFail(KPL_ERR_GENERAL, __LINE__, "Internal error: cached sampled function data has invalid number of outputs");
        for (uint32_t j = 0; j < n; ++j) out[j] = cached[j];
        return;
    }
    float e[32];
    for (uint32_t i = 0; i < m; ++i) {
        const float d0 = m_data.domain[2 * i], d1 = m_data.domain[2 * i + 1];
        const float x = clip(in[i], d0, d1);
        const float e0 = m_data.encode[2 * i], e1 = m_data.encode[2 * i + 1];
        // Linear map from domain to encode: domain 0 to 1 with encode 0 to 4 takes 0.625 to 2.5,
        // halfway between samples 2 and 3. A domain narrower than 0.0001 gives e0, which avoids
        // dividing by zero or nearly so.
        e[i] = d1 - d0 < 0.0001f ? e0 : (x - d0) * ((e1 - e0) / (d1 - d0)) + e0;
    }
    interpolate(e, out);
    CKPLVector<float, 1> result(n);
    for (uint32_t j = 0; j < n; ++j) {
        // Decode may reach beyond the range, so the clipping has to come after interpolate.
        out[j] = clip(out[j], m_data.range[2 * j], m_data.range[2 * j + 1]);
        result[j] = out[j];
    }
    m_cache.add(key, result, 1);
}

void CDOMSampledFunction::evaluate(const int32_t* in, float* out) const {
    if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t m = m_data.numInputs;
    if (m > 32) fnFail(KPL_ERR_GENERAL, __LINE__, "Sampled function has invalid number of inputs");
    float f[32];
    for (uint32_t i = 0; i < m; ++i) f[i] = float(in[i]);
    evaluate(f, out);
}

// The name at the start sets this class apart from others holding the same numbers. init has
// filled in missing encode and decode values, so a record that spells out those defaults hashes
// like one that omits them.
bool CDOMSampledFunction::computeHashUncached(uint64_t& h) const {
    hashText("SampledFunction", h);
    hashPod(m_data.numInputs, h);
    hashFloats(m_data.domain, h);
    hashPod(m_data.numOutputs, h);
    hashFloats(m_data.range, h);
    const uint64_t sizeCount = m_data.size.size();
    hashPod(sizeCount, h);
    for (uint32_t s : m_data.size) hashPod(s, h);
    hashPod(m_data.bitsPerSample, h);
    hashPod(m_data.order, h);
    hashFloats(m_data.encode, h);
    hashFloats(m_data.decode, h);
    if (!m_data.samples.empty()) hashData64(m_data.samples.data(), m_data.samples.size(), &h);
    return true;
}

// --- Exponential ---------------------------------------------------------------------

class CDOMExponentialFunction : public CDOMFunctionBase<IDOMExponentialFunction> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMExponentialFunction; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMExponentialFunction>();
    }

    CClassID getClassID() const override { return classID(); }
    // Range, c0 and c1 may be missing, but when given they must fit the output count. m_data
    // changes only after the checks pass.
    bool init(const CClassParams& record) override {
        resetHash();
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || r->numOutputs == 0 || r->domain.empty()) return false;
        const uint32_t n = r->numOutputs;
        if (!validPairs(r->domain, 1) || !(r->range.empty() || validPairs(r->range, n))) return false;
        if (!(r->c0.empty() || r->c0.size() == n) || !(r->c1.empty() || r->c1.size() == n)) return false;
        m_data = *r;
        // Filled in so that evaluate and the getters can index both arrays without testing for
        // absence. With both missing, the output before any range clipping is the clipped input
        // raised to the exponent.
        if (m_data.c0.empty()) m_data.c0.resize(n, 0.0f);
        if (m_data.c1.empty()) m_data.c1.resize(n, 1.0f);
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFromRecord<CDOMExponentialFunction>(m_data, out, factory);
    }

    int32_t getFunctionType() const override { return eDOMExponentialFunction; }
    uint32_t getNumInputs() const override { return 1; }
    uint32_t getNumOutputs() const override {
        if (m_data.numOutputs == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "Function has zero outputs");
        return m_data.numOutputs;
    }
    void getDomain(uint32_t index, float& minimum, float& maximum) const override {
        if (index != 0 || m_data.domain.size() < 2) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.domain[0];
        maximum = m_data.domain[1];
    }
    bool getRange(uint32_t index, float& minimum, float& maximum) const override {
        if (m_data.range.empty()) return false;
        if (index >= m_data.numOutputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.range[2 * index];
        maximum = m_data.range[2 * index + 1];
        return true;
    }
    void evaluate(const int32_t* in, float* out) const override {
        if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const float x = float(in[0]);
        evaluate(&x, out);
    }
    void evaluate(const float* in, float* out) const override {
        if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The input is clipped before the power is taken, the outputs afterwards and only if there
        // is a range. With c0 0.2, c1 1, exponent 2 and input 0.5 the output is 0.8 * 0.25 + 0.2 =
        // 0.4.
        const float x = clip(in[0], m_data.domain[0], m_data.domain[1]);
        const float t = std::pow(x, m_data.exponent);
        for (uint32_t j = 0; j < m_data.numOutputs; ++j) {
            out[j] = (m_data.c1[j] - m_data.c0[j]) * t + m_data.c0[j];
            if (!m_data.range.empty()) out[j] = clip(out[j], m_data.range[2 * j], m_data.range[2 * j + 1]);
        }
    }

    float getC0(uint32_t output) const override {
        if (output >= m_data.numOutputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        return m_data.c0[output];
    }
    float getC1(uint32_t output) const override {
        if (output >= m_data.numOutputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        return m_data.c1[output];
    }
    float getExponent() const override { return m_data.exponent; }

private:
    bool computeHashUncached(uint64_t& h) const override {
        hashText("ExponentialFunction", h);
        hashFloats(m_data.domain, h);
        hashPod(m_data.numOutputs, h);
        hashFloats(m_data.range, h);
        hashFloats(m_data.c0, h);
        hashFloats(m_data.c1, h);
        hashPod(m_data.exponent, h);
        return true;
    }

    Data m_data;
};

// --- Stitching -------------------------------------------------------------------------

class CDOMStitchingFunction : public CDOMFunctionBase<IDOMStitchingFunction> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMStitchingFunction; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMStitchingFunction>();
    }

    CClassID getClassID() const override { return classID(); }
    // The functions share out the domain at k - 1 bounds and need k encode pairs: three functions
    // take two bounds and six encode values. Each must have one input and as many outputs as the
    // stitching itself, since evaluate lets the chosen one write straight into out.
    bool init(const CClassParams& record) override {
        resetHash();
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || r->numOutputs == 0 || !validPairs(r->domain, 1)) return false;
        const uint32_t n = r->numOutputs, k = r->functions.size();
        // Must come before k - 1 is used below: k is unsigned, so 0 would wrap.
        if (k == 0) return false;
        const bool subsOk = falseOnError([&] {
            for (const auto& f : r->functions)
                if (!f || f->getNumOutputs() != n || f->getNumInputs() != 1) return false;
            return true;
        });
        if (!subsOk) return false;
        if (!(r->range.empty() || validPairs(r->range, n)) || r->bounds.size() != k - 1 || !validPairs(r->encode, k))
            return false;
        // Evaluation and hashing recurse through the sub-functions, so too deep a nesting is
        // refused here, before the record is taken over.
        const uint32_t depth = deepestOf(r->functions) + 1;
        if (depth > kMaxFunctionNesting) return false;
        m_data = *r;
        m_depth = depth;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFromRecord<CDOMStitchingFunction>(m_data, out, factory);
    }

    int32_t getFunctionType() const override { return eDOMStitchingFunction; }
    uint32_t getNumInputs() const override { return 1; }
    uint32_t getNumOutputs() const override {
        if (m_data.numOutputs == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "Function has zero outputs");
        return m_data.numOutputs;
    }
    void getDomain(uint32_t index, float& minimum, float& maximum) const override {
        if (index != 0 || m_data.domain.size() < 2) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.domain[0];
        maximum = m_data.domain[1];
    }
    bool getRange(uint32_t index, float& minimum, float& maximum) const override {
        if (m_data.range.empty()) return false;
        if (index >= m_data.numOutputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.range[2 * index];
        maximum = m_data.range[2 * index + 1];
        return true;
    }
    void evaluate(const int32_t* in, float* out) const override {
        if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const float x = float(in[0]);
        evaluate(&x, out);
    }
    void evaluate(const float* in, float* out) const override {
        if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const uint32_t k = m_data.functions.size();
        const float x = in[0];
        // Starts from the last function, the answer when no bound lies above x. A bound belongs to
        // the function after it: with bounds 0.3 and 0.7, x = 0.3 is not below the first but is
        // below the second, which picks function 1.
        uint32_t i = k - 1;
        for (uint32_t b = 0; b + 1 < k; ++b) {
            if (m_data.bounds[b] > x) {
                i = b;
                break;
            }
        }
        // The first interval starts at the domain minimum and the last ends at the domain maximum,
        // so a single function, which has no bounds, covers the whole domain.
        const float lower = i == 0 ? m_data.domain[0] : m_data.bounds[i - 1];
        const float upper = i == k - 1 ? m_data.domain[1] : m_data.bounds[i];
        const float e0 = m_data.encode[2 * i], e1 = m_data.encode[2 * i + 1];
        // An encode pair may run backwards: on the interval 0.3 to 0.7 with encode 1 to 0, x = 0.4
        // becomes 0.1 * (-1 / 0.4) + 1 = 0.75. An interval shorter than 0.0001, as between two
        // equal bounds, gives e0 and avoids a division by zero.
        const float e = upper - lower < 0.0001f ? e0 : (x - lower) * ((e1 - e0) / (upper - lower)) + e0;
        m_data.functions[i]->evaluate(&e, out);
    }

    uint32_t getNumFunctions() const override { return m_data.functions.size(); }
    shared_ptr<IDOMFunction> getFunction(uint32_t index) const override {
        if (index >= m_data.functions.size()) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_data.functions[index]) fnFail(KPL_ERR_GENERAL, __LINE__, "Unable to retrieve function");
        return m_data.functions[index];
    }
    const CKPLVector<float>& getBounds() const override { return m_data.bounds; }
    const CKPLVector<float>& getEncode() const override { return m_data.encode; }

private:
    bool computeHashUncached(uint64_t& h) const override {
        hashText("StitchingFunction", h);
        hashFloats(m_data.domain, h);
        hashPod(m_data.numOutputs, h);
        hashFloats(m_data.range, h);
        hashFloats(m_data.bounds, h);
        hashFloats(m_data.encode, h);
        // Sub-functions enter by their own hashes, in order. One without a hash makes the whole
        // fail, and computeHash then stores nothing.
        for (const auto& f : m_data.functions) {
            uint64_t sub = 0;
            if (!f || !tryHashOf(f.get(), sub)) return false;
            hashPod(sub, h);
        }
        return true;
    }

    Data m_data;
};

// --- Grouping --------------------------------------------------------------------------

class CDOMGroupingFunction : public CDOMFunctionBase<IDOMGroupingFunction> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMGroupingFunction; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMGroupingFunction>();
    }

    CClassID getClassID() const override { return classID(); }
    // Each sub-function supplies one output and all see the same inputs; the first sets the input
    // count that the others must match.
    bool init(const CClassParams& record) override {
        resetHash();
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || r->functions.empty()) return false;
        uint32_t inputs = 0;
        const bool ok = falseOnError([&] {
            for (uint32_t i = 0; i < r->functions.size(); ++i) {
                const auto& f = r->functions[i];
                if (!f) return false;
                if (i == 0) inputs = f->getNumInputs();
                if (f->getNumInputs() != inputs || f->getNumOutputs() != 1) return false;
            }
            return true;
        });
        if (!ok) return false;
        const uint32_t depth = deepestOf(r->functions) + 1;
        if (depth > kMaxFunctionNesting) return false;
        m_data = *r;
        m_inputs = inputs;
        m_depth = depth;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFromRecord<CDOMGroupingFunction>(m_data, out, factory);
    }

    int32_t getFunctionType() const override { return eDOMGroupingFunction; }
    uint32_t getNumInputs() const override {
        if (m_data.functions.empty()) fnFail(KPL_ERR_GENERAL, __LINE__, "Grouping function has zero sub-functions");
        return m_data.functions[0] ? m_data.functions[0]->getNumInputs() : m_inputs;
    }
    uint32_t getNumOutputs() const override {
        if (m_data.functions.empty()) fnFail(KPL_ERR_GENERAL, __LINE__, "Grouping function has zero sub-functions");
        return m_data.functions.size();
    }
    void getDomain(uint32_t index, float& minimum, float& maximum) const override {
        if (index >= getNumInputs()) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        bool first = true;
        // Finds the smallest interval that covers those of the sub-functions: 0 to 1 and -1 to 0.5
        // give -1 to 1.
        for (const auto& f : m_data.functions) {
            if (!f) fnFail(KPL_ERR_GENERAL, __LINE__, "Missing sub-function in grouping function");
            float lo, hi;
            f->getDomain(index, lo, hi);
            // The caller's variables may be uninitialised, so the first function's values are
            // taken without a comparison.
            if (first || lo < minimum) minimum = lo;
            if (first || hi > maximum) maximum = hi;
            first = false;
        }
    }
    bool getRange(uint32_t index, float& minimum, float& maximum) const override {
        if (index >= m_data.functions.size()) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_data.functions[index]) fnFail(KPL_ERR_GENERAL, __LINE__, "Missing sub-function in grouping function");
        // Output number index is the only output of sub-function number index, hence the 0. False
        // means that this one output has no range, whatever the others have.
        return m_data.functions[index]->getRange(0, minimum, maximum);
    }
    void evaluate(const int32_t* in, float* out) const override {
        if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        for (uint32_t i = 0; i < m_data.functions.size(); ++i) {
            if (!m_data.functions[i]) fnFail(KPL_ERR_GENERAL, __LINE__, "Grouping function has a NULL sub-function");
            // The whole input goes to each function, and function i writes its value to out[i].
            // This relies on init having checked for a single output: a function with more would
            // write over its neighbour's place.
            m_data.functions[i]->evaluate(in, out + i);
        }
    }
    void evaluate(const float* in, float* out) const override {
        if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        for (uint32_t i = 0; i < m_data.functions.size(); ++i) {
            if (!m_data.functions[i]) fnFail(KPL_ERR_GENERAL, __LINE__, "Grouping function has a NULL sub-function");
            m_data.functions[i]->evaluate(in, out + i);
        }
    }

    uint32_t getNumFunctions() const override {
        if (m_data.functions.empty()) fnFail(KPL_ERR_GENERAL, __LINE__, "Grouping function has zero sub-functions");
        return m_data.functions.size();
    }
    shared_ptr<IDOMFunction> getFunction(uint32_t index) const override {
        if (index >= m_data.functions.size()) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_data.functions[index]) fnFail(KPL_ERR_GENERAL, __LINE__, "Unable to retrieve function");
        return m_data.functions[index];
    }

private:
    bool computeHashUncached(uint64_t& h) const override {
        hashText("GroupingFunction", h);
        for (const auto& f : m_data.functions) {
            uint64_t sub = 0;
            if (!f || !tryHashOf(f.get(), sub)) return false;
            hashPod(sub, h);
        }
        return true;
    }

    Data m_data;
    // Input count noted by init, used by getNumInputs when the first entry is null.
    uint32_t m_inputs = 0;
};

}  // namespace

// An infinity outside the limits is caught by the first two comparisons without a warning. NaN
// fails both, so it reaches the third test and becomes the minimum instead of spreading through
// the calculation.
float clip(float value, float minimum, float maximum) {
    if (minimum > value) return minimum;
    if (value > maximum) return maximum;
    if (value != value) {
        reportWarningMessage("KPL::clip", "Non-finite value being presented to a function!");
        return minimum;
    }
    return value;
}

// Asks only the two classes here that have sub-functions. Anything else counts as one level, null
// included, since dynamic_cast of null gives null.
uint32_t functionDepth(const IDOMFunction* f) {
    if (const auto* s = dynamic_cast<const CDOMStitchingFunction*>(f)) return s->depth();
    if (const auto* g = dynamic_cast<const CDOMGroupingFunction*>(f)) return g->depth();
    return 1;
}

// The classes above are local to this file, so the factory gets to them through the createObject
// functions registered here. The factory must not be null.
void registerFunctionClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMSampledFunction::classID(), &CDOMSampledFunction::createObject);
    factory->registerClass(CDOMExponentialFunction::classID(), &CDOMExponentialFunction::createObject);
    factory->registerClass(CDOMStitchingFunction::classID(), &CDOMStitchingFunction::createObject);
    factory->registerClass(CDOMGroupingFunction::classID(), &CDOMGroupingFunction::createObject);
    registerCalculatorFunctionClass(factory);
}

}  // namespace KPL
