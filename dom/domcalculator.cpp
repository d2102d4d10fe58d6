// PostScript calculator functions.
#include <atomic>
#include <cmath>

#include "cpsexec.h"
#include "dombase.h"
#include "domfunctionimpl.h"
#include "dompaint.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"

namespace KPL {

using namespace paint;
using TulnOrvo::CStoredObject;

namespace {

// Takes the line from its caller, because __LINE__ written in here would report this wrapper for
// every failure.
[[noreturn]] void fnFail(int code, int line, const char* text = nullptr) { domFail(code, kFunctionPlace, line, text); }

// Evaluates a PostScript procedure as a function of up to 32 inputs and 32 outputs. Each
// evaluation leases an executor, pushes the inputs clipped to the domain, runs the program and
// pops the outputs clipped to the range. The float evaluate and transformSamples share one result
// cache, while the integer evaluate runs the program every time. The evaluating methods are const,
// so the state they change is mutable and guarded by m_inUse or m_lock.
class CDOMPostScriptCalculatorFunction : public IDOMPostScriptCalculatorFunction {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPostScriptCalculatorFunction; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMPostScriptCalculatorFunction>();
    }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        out.reset();
        // m_data serves as the creation record of the copy; the kept executor, the program text,
        // the hash and the cached results are not handed over.
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }
    bool computeHash(uint64_t& hash) override;

    int32_t getFunctionType() const override { return eDOMPostScriptCalculatorFunction; }
    uint32_t getNumInputs() const override {
        // init refuses zero counts, so this fires only on an object whose init has not succeeded.
        if (m_data.numInputs == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "PostScript calculator function has zero inputs");
        return m_data.numInputs;
    }
    uint32_t getNumOutputs() const override {
        if (m_data.numOutputs == 0) fnFail(KPL_ERR_GENERAL, __LINE__, "PostScript calculator function has zero outputs");
        return m_data.numOutputs;
    }
    void getDomain(uint32_t index, float& minimum, float& maximum) const override {
        if (index >= m_data.numInputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The domain is a flat list of minimum and maximum pairs: input 1 has its bounds at
        // elements 2 and 3.
        minimum = m_data.domain[2 * index];
        maximum = m_data.domain[2 * index + 1];
    }
    bool getRange(uint32_t index, float& minimum, float& maximum) const override {
        // A range is optional. Without one the answer is false for any index, since this test
        // comes before the index check.
        if (m_data.range.empty()) return false;
        if (index >= m_data.numOutputs) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        minimum = m_data.range[2 * index];
        maximum = m_data.range[2 * index + 1];
        return true;
    }
    void evaluate(const int32_t* in, float* out) const override;
    void evaluate(const float* in, float* out) const override;

    shared_ptr<IInputStream> getProgramText() const override;
    shared_ptr<TulnOrvo::IPDFObject> getProgram() const override {
        if (!m_data.program) fnFail(KPL_ERR_GENERAL, __LINE__, "PostScript calculator function is missing the proc");
        return m_data.program;
    }
    void transformSamples(const uint16_t* in, uint8_t* out, const float* inScale, const float* inOffset,
                          const float* outScale, const float* outOffset, uint32_t count) const override;

private:
    // The kept stack and executor for the one call that runs alone, private
    // ones for every overlapping call.
    class CExecutorLease {
    public:
        explicit CExecutorLease(const CDOMPostScriptCalculatorFunction& f);
        ~CExecutorLease() {
            // The stack has to be emptied before the count drops: once the count reaches 0 another
            // thread may take the kept executor. This also removes what a program left behind when
            // it threw.
            if (m_exec) m_exec->stack().clear();
            m_f.m_inUse.fetch_sub(1, std::memory_order_acq_rel);
        }
        CPSObjectExec& exec() { return *m_exec; }

    private:
        const CDOMPostScriptCalculatorFunction& m_f;
        shared_ptr<CPSObjectExec> m_exec;
    };

    shared_ptr<CPSObjectExec> makeExecutor() const;
    // Pushes the clipped inputs, runs, pops n results into out (range-clipped).
    template <class T>
    void runOnce(CPSObjectExec& exec, const T* x, float* out) const;
    void popResults(CPSExecStack& stack, float* out) const;

    Data m_data;
    // Guards m_text and the computing of the hash. It does not cover m_kept, which belongs to
    // whichever lease raised m_inUse from 0.
    mutable CKPLCriticalSection m_lock;
    mutable shared_ptr<CIORAMemoryStream> m_text;
    mutable shared_ptr<CPSObjectExec> m_kept;
    // Number of leases alive, including those with private executors.
    mutable std::atomic<int32_t> m_inUse{0};
    // 0 stands for "not computed yet".
    std::atomic<uint64_t> m_hash{0};
    // Entries are added at cost 1, so the limit of 4096 amounts to that many results. The stored
    // outputs are already clipped to the range.
    mutable CFunctionValueCache m_cache{4096};
};

// Checks the whole record before writing anything, so a refused record leaves the object as it
// was.
bool CDOMPostScriptCalculatorFunction::init(const CClassParams& record) {
    const auto* r = dynamic_cast<const Data*>(&record);
    // The domain needs exactly two numbers per input, so 3 inputs call for 6. The cast gives null
    // for a record of another type, which is refused too.
    if (!r || r->numInputs == 0 || r->numOutputs == 0 || r->domain.size() != 2 * r->numInputs || !r->program ||
        !r->factory)
        return false;
    if (!r->program->isExecutable()) return false;
    // Inputs are held in fixed arrays on evaluation.
    if (r->numInputs > 32 || r->numOutputs > 32) return false;
    m_data.numInputs = r->numInputs;
    m_data.numOutputs = r->numOutputs;
    m_data.program = r->program;
    m_data.factory = r->factory;
    m_data.domain = r->domain;
    if (!r->range.empty()) m_data.range = r->range;
    m_inUse = 0;
    m_hash = 0;
    m_cache.setCostLimit(4096);
    return true;
}

// The stack comes first because the executor receives it through its parameters. Both are created
// by class ID through the factory of the record, so their classes must be registered there before
// the first evaluation.
shared_ptr<CPSObjectExec> CDOMPostScriptCalculatorFunction::makeExecutor() const {
    shared_ptr<CPSExecStack> stack = createInstance<CPSExecStack>(m_data.factory, CPSExecStack::classID);
    if (!stack) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kFunctionPlace, __LINE__);
    CPSObjectExecClassParams params;
    params.stack = stack;
    params.factory = m_data.factory;
    shared_ptr<CPSObjectExec> exec = createInstance<CPSObjectExec>(m_data.factory, CPSObjectExec::classID, &params);
    if (!exec) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kFunctionPlace, __LINE__);
    return exec;
}

CDOMPostScriptCalculatorFunction::CExecutorLease::CExecutorLease(const CDOMPostScriptCalculatorFunction& f) : m_f(f) {
    // fetch_add returns the count before the increment, so only a caller that found no other lease
    // gets 0. If A holds the kept executor and B a private one, A leaving brings the count from 2
    // to 1, and a new caller C still builds its own. The kept executor is free again only when the
    // count is back to 0.
    if (f.m_inUse.fetch_add(1, std::memory_order_acq_rel) == 0) {
        try {
            // Written without a lock: the lease that saw 0 is the only one that touches m_kept
            // until the count returns to 0.
            if (!f.m_kept) f.m_kept = f.makeExecutor();
        } catch (...) {
            // A constructor that throws gets no destructor call, so the count is given back by
            // hand. Otherwise it would never reach 0 again and the kept executor would stay out of
            // use.
            f.m_inUse.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
        m_exec = f.m_kept;
    } else {
        try {
            m_exec = f.makeExecutor();
        } catch (...) {
            f.m_inUse.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
    }
    m_exec->stack().clear();
}

void CDOMPostScriptCalculatorFunction::popResults(CPSExecStack& stack, float* out) const {
    const uint32_t n = m_data.numOutputs;
    // Only too few items are an error. Surplus items below the results are ignored, and runOnce
    // clears them afterwards.
    if (stack.size() < n)
        fnFail(KPL_ERR_GENERAL, __LINE__, "Execution of PostScript calculator procedure left incorrect number of items on the stack");
    for (uint32_t k = 0; k < n; ++k) {
        CStoredObject o = stack.pop();
        // Only packed integers are read with getInteger; every other item goes through getReal.
        const double v = o.isPacked() && o.packedKind() == TulnOrvo::ePDFInteger ? double(o.getInteger()) : o.getReal();
        // The last output lies on top of the stack, so the array is filled from its end: with 3
        // outputs the first pop goes to out[2] and the last to out[0].
        out[n - 1 - k] = float(v);
    }
    if (!m_data.range.empty()) {
        for (uint32_t j = 0; j < n; ++j) {
            const float lo = m_data.range[2 * j], hi = m_data.range[2 * j + 1];
            if (out[j] < lo)
                out[j] = lo;
            else if (out[j] > hi)
                out[j] = hi;
        }
    }
}

// Float inputs are clipped as floats, integer inputs as doubles (then pushed as floats).
template <class T>
void CDOMPostScriptCalculatorFunction::runOnce(CPSObjectExec& exec, const T* x, float* out) const {
    const uint32_t m = m_data.numInputs;
    CPSExecStack& stack = exec.stack();
    // Outputs start at zero, so a program that throws leaves zeros instead of old values in the
    // caller's array.
    for (uint32_t j = 0; j < m_data.numOutputs; ++j) out[j] = 0.0f;
    for (uint32_t i = 0; i < m; ++i) {
        T v = x[i];
        // An input outside the domain is moved to the nearer bound and not rejected: with a domain
        // of 0 to 1, 1.5 is pushed as 1.
        if (v < T(m_data.domain[2 * i]))
            v = T(m_data.domain[2 * i]);
        else if (v > T(m_data.domain[2 * i + 1]))
            v = T(m_data.domain[2 * i + 1]);
        // Pushed in input order, which leaves the last input on top when the program starts.
        stack.pushReal(float(v));
    }
    exec.run(m_data.program);
    popResults(stack, out);
    stack.clear();
}

void CDOMPostScriptCalculatorFunction::evaluate(const float* in, float* out) const {
    if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t n = m_data.numOutputs;
    uint64_t key = 0;
    // The key covers the bytes of the inputs before clipping, so 1.0 and 1.5 get separate entries
    // even where the domain turns both into 1.
    hashData64(in, uint32_t(m_data.numInputs * sizeof(float)), &key);
    CKPLVector<float, 1> cached;
    if (m_cache.find(key, cached)) {
        if (cached.size() != n)
            fnFail(KPL_ERR_GENERAL, __LINE__,
                   "Internal error: cached PostScript calculator function data has invalid number of outputs");
        for (uint32_t j = 0; j < n; ++j) out[j] = cached[j];
        return;
    }
    {
        // The inner block ends the lease before the result is stored, so the kept executor is not
        // held during the cache work.
        CExecutorLease lease(*this);
        runOnce(lease.exec(), in, out);
    }
    CKPLVector<float, 1> result(n);
    for (uint32_t j = 0; j < n; ++j) result[j] = out[j];
    m_cache.add(key, result, 1);
}

void CDOMPostScriptCalculatorFunction::evaluate(const int32_t* in, float* out) const {
    if (!in || !out) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // 32 is enough because init refuses functions with more inputs.
    double x[32];
    for (uint32_t i = 0; i < m_data.numInputs; ++i) x[i] = double(in[i]);
    CExecutorLease lease(*this);
    runOnce(lease.exec(), x, out);
}

void CDOMPostScriptCalculatorFunction::transformSamples(const uint16_t* in, uint8_t* out, const float* inScale,
                                                        const float* inOffset, const float* outScale,
                                                        const float* outOffset, uint32_t count) const {
    if (!in || !out || !inScale || !inOffset || !outScale || !outOffset) fnFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t m = m_data.numInputs, n = m_data.numOutputs;
    // One lease serves the whole run of samples, so an executor is obtained once and not per
    // sample. runOnce clears the stack after each sample.
    CExecutorLease lease(*this);
    float v[32], o[32];
    for (uint32_t s = 0; s < count; ++s, in += m, out += n) {
        // Maps a 16-bit sample into the function's input space. With a scale of 1/65535 and an
        // offset of 0, 65535 becomes about 1.
        for (uint32_t i = 0; i < m; ++i) v[i] = float(in[i]) * inScale[i] + inOffset[i];
        uint64_t key = 0;
        // Same key as in the float evaluate, so each method can use results stored by the other.
        hashData64(v, uint32_t(m * sizeof(float)), &key);
        CKPLVector<float, 1> cached;
        if (m_cache.find(key, cached)) {
            if (cached.size() != n)
                fnFail(KPL_ERR_GENERAL, __LINE__,
                       "Internal error: cached PostScript calculator function data has invalid number of outputs");
            for (uint32_t j = 0; j < n; ++j) o[j] = cached[j];
        } else {
            runOnce(lease.exec(), v, o);
            CKPLVector<float, 1> result(n);
            for (uint32_t j = 0; j < n; ++j) result[j] = o[j];
            // Stored before the output scaling, so the entry stays valid for calls with another
            // outScale or outOffset.
            m_cache.add(key, result, 1);
        }
        for (uint32_t j = 0; j < n; ++j) {
            // The offset is subtracted before scaling, the reverse of the input side. With an
            // offset of 0 and a scale of 255, 0.5 gives 127.5, which the cast cuts to 127.
            float b = (o[j] - outOffset[j]) * outScale[j];
            b = b < 0.0f ? 0.0f : (b > 255.0f ? 255.0f : b);
            // A NaN passes both comparisons above unchanged and is the one value that differs from
            // itself. It becomes 0 here, since converting it to an integer is undefined.
            out[j] = uint8_t(b == b ? b : 0.0f);
        }
    }
}

// The text is written on the first call and kept. Callers get a clone of the kept stream, never
// the stream itself.
shared_ptr<IInputStream> CDOMPostScriptCalculatorFunction::getProgramText() const {
    if (!m_data.program || !m_data.factory)
        fnFail(KPL_ERR_GENERAL, __LINE__, "PostScript calculator has invalid internal state");
    CKPLLock lock(m_lock);
    if (!m_text) {
        shared_ptr<CIORAMemoryStream> text = CIORAMemoryStream::create(m_data.factory);
        if (!text || !text->tryOpen()) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kFunctionPlace, __LINE__);
        m_data.program->writePostScript(text);
        text->close();
        // Assigned only once the text is complete, so an error while writing leaves m_text empty
        // and the next call starts again.
        m_text = text;
    }
    shared_ptr<IInputStream> copy = IInputStream::cloneStream(m_text, m_data.factory);
    if (!copy) throwKPLError(KPL_ERR_UNDEFINED, kFunctionPlace, __LINE__);
    return copy;
}

bool CDOMPostScriptCalculatorFunction::computeHash(uint64_t& hash) {
    // Read without the lock. Relaxed order is enough because no other data is published through
    // this value, and threads that arrive together compute the same hash.
    const uint64_t cached = m_hash.load(std::memory_order_relaxed);
    if (cached) {
        hash = cached;
        return true;
    }
    CKPLLock lock(m_lock);
    if (!m_data.program) return false;
    uint64_t h = 0;
    const bool ok = falseOnError([&] {
        const auto* hashable = dynamic_cast<const TulnOrvo::IHashable*>(m_data.program.get());
        if (!hashable) return false;
        h = hashable->getHash();
        return true;
    });
    if (!ok) return false;
    // Each step folds into the running value, so changing the order or leaving out a part changes
    // the hash of every function.
    hashText("PostScriptFunction", h);
    hashFloats(m_data.domain, h);
    hashPod(m_data.numInputs, h);
    hashPod(m_data.numOutputs, h);
    hashFloats(m_data.range, h);
    m_hash.store(h, std::memory_order_relaxed);
    hash = h;
    return true;
}

}  // namespace

void registerCalculatorFunctionClass(IKPLClassFactory* factory) {
    factory->registerClass(CDOMPostScriptCalculatorFunction::classID(),
                           &CDOMPostScriptCalculatorFunction::createObject);
    registerCalculatorClasses(factory);
}

}  // namespace KPL
