// Compiled interpreter functions back into DOM functions: the compiled
// encode and decode pairs become PDF arrays again, stitching boundaries give
// Bounds, samples are repacked big-endian and calculator programs become PDF
// arrays of numbers and operators.
#include <cstring>

#include "domdvdevice.h"
#include "function.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfobjectaccessor.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
// Turns compiled function records back into DOM functions. createFunction is the hub: it switches
// on the record's type to one of four builders, each of which has copyCommon check the record and
// copy its domain and range, then fills in the type's own data and hands it to make. The stitching
// builder calls the hub again for its parts, so m_functionDepth counts the nesting.
// createFunctionFromValue finds or makes the record behind a VM value, and domdvFunctionOfValue
// wraps it, turning a bad-arguments error into a null result.
const char* const kPlace = "tuln\\domdv\\domdvfunction";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// Stitching functions nest; a compiled record cannot hold itself, but depth is bounded anyway.
constexpr int kMaxFunctionDepth = 32;
// Bounds the recursion of convertOperators: the program itself is depth 0, so objects down to
// depth 64 are converted and a deeper one is an error instead of an ever growing stack.
constexpr int kMaxProgramDepth = 64;
// One past the largest length that 24 bits can hold. A table of 16777228 bytes is recorded as 12;
// createSampledFunction sees that the low 24 bits agree and takes the full figure.
constexpr uint64_t kFlagLengthWrap = uint64_t(1) << 24;

// Values come in pairs, so two inputs give four domain numbers. The range is optional here and its
// vector stays empty without one; createSampledFunction alone insists on it. Testing the type
// again keeps a builder from casting f->data to another type's layout.
void copyCommon(const FuncRecord* f, int32_t type, CKPLVector<float>& domain, CKPLVector<float>& range) {
    if (!f) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (f->type != type || f->m <= 0 || f->n <= 0 || !f->domain) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (int32_t i = 0; i < 2 * f->m; ++i) domain.push_back(f->domain[i]);
    if (f->range)
        for (int32_t i = 0; i < 2 * f->n; ++i) range.push_back(f->range[i]);
}

template <class T, class D>
shared_ptr<IDOMFunction> make(IKPLClassFactory* factory, const D& data) {
    shared_ptr<T> fn = createInstance<T>(factory);
    if (!fn || !fn->init(data)) fail(KPL_ERR_UNDEFINED, __LINE__);
    return fn;
}

// Works in place: an executable name is replaced through the reference by an operator of the same
// text, while an array keeps its identity and has its elements changed. Literal names and other
// types stay, so { 2 /x mul } has just mul turned into an operator.
void convertOperators(shared_ptr<IPDFObject>& object, int depth) {
    if (depth > kMaxProgramDepth) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (object->getType() == ePDFName) {
        if (!object->isExecutable()) return;
        KPLSysString text;
        if (!object->getString(text)) fail(KPL_ERR_UNDEFINED, __LINE__);
        object = IPDFOperator::create(std::string_view(text.data(), text.size()));
        if (!object) fail(KPL_ERR_PANIC, __LINE__);
        return;
    }
    if (object->getType() != ePDFArray) return;
    auto* a = dynamic_cast<IPDFArray*>(object.get());
    if (!a) return;
    for (uint32_t i = 0; i < a->getSize(); ++i) {
        shared_ptr<IPDFObject> e = a->get(i);
        if (!e) continue;
        // The second reference keeps the old object alive across the call, so a new operator
        // cannot take its address and pass for unchanged. A nested array comes back as the same
        // object and needs no set.
        shared_ptr<IPDFObject> before = e;
        convertOperators(e, depth + 1);
        if (e != before) a->set(i, e);
    }
}

}  // namespace

void convertPDFOperators(CDomDevice* device, shared_ptr<IPDFObject>& object) {
    if (!object) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    (void)device;
    convertOperators(object, 0);
}

shared_ptr<IDOMFunction> CDomDevice::createFunction(const FuncRecord* f) {
    if (!f || f->h.type != VT_FUNCTION) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_functionDepth >= kMaxFunctionDepth) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Counts down in the destructor, so an error thrown from a nested part leaves the device's
    // counter as it was and later functions are not refused.
    struct Depth {
        int& d;
        explicit Depth(int& v) : d(v) { ++d; }
        ~Depth() { --d; }
    } depth(m_functionDepth);
    switch (f->type) {
    case 0: return createSampledFunction(f);
    case 2: return createExponentialFunction(f);
    case 3: return createStitchingFunction(f);
    case 4: return createCalculatorFunction(f);
    default: fail(KPL_ERR_UNDEFINED, __LINE__);
    }
}

shared_ptr<IDOMFunction> CDomDevice::createSampledFunction(const FuncRecord* f) {
    IDOMSampledFunction::Data d;
    copyCommon(f, 0, d.domain, d.range);
    if (!f->range) fail(KPL_ERR_UNDEFINED, __LINE__);
    const auto* s = static_cast<const FuncSampled*>(f->data);
    if (!s || !s->sizes || !s->encode || !s->decode || !s->samples) fail(KPL_ERR_UNDEFINED, __LINE__);
    d.numInputs = uint32_t(f->m);
    d.numOutputs = uint32_t(f->n);
    uint64_t points = 1;
    // A size is below 2^31 and points is at most 2^32 before each step, so the product fits in 64
    // bits before it is compared.
    for (int32_t i = 0; i < f->m; ++i) {
        if (s->sizes[i] < 1) fail(KPL_ERR_UNDEFINED, __LINE__);
        d.size.push_back(uint32_t(s->sizes[i]));
        points *= uint64_t(s->sizes[i]);
        if (points > (uint64_t(1) << 32)) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // Bits 1 to 3 of the flags hold the bytes per sample, the bits from 8 up the table's length:
    // flags 0x0C04 mean 2 bytes per sample and 12 bytes of table.
    const int t = int((f->flags >> 1) & 7);
    d.bitsPerSample = uint8_t(8 * t);
    // The interpreter's orders are 1 and 3; the DOM's 0 (linear) and 1 (cubic).
    d.order = f->order == 3 ? 1 : 0;
    for (int32_t j = 0; j < f->m; ++j) {
        // The record keeps an encode pair as offset and slope, while PDF wants the values at both
        // ends of the domain. Domain 0 to 2 with offset 1 and slope 3 gives 0 * 3 + 1 = 1 and 2 *
        // 3 + 1 = 7.
        const float o = s->encode[2 * j], k = s->encode[2 * j + 1];
        d.encode.push_back(f->domain[2 * j] * k + o);
        d.encode.push_back(f->domain[2 * j + 1] * k + o);
    }
    // The decode slope applies to the raw integer sample, so the upper end lies at the largest
    // sample: for one byte, offset -1 and slope 2/255 give 255 * 2/255 - 1 = 1, and the pair is -1
    // 1.
    const float top = float((uint64_t(1) << (8 * t)) - 1);  // t is at most 7 here
    for (int32_t i = 0; i < f->n; ++i) {
        const float o = s->decode[2 * i], k = s->decode[2 * i + 1];
        d.decode.push_back(o);
        d.decode.push_back(top * k + o);
    }
    // The compiler records the sample bytes in the flags; the table is padded to whole words.
    const uint64_t count = points * uint64_t(f->n);
    const uint64_t bytes = count * uint64_t(t);
    uint64_t recorded = f->flags >> 8;
    // The field holds 24 bits: a table of 16 MiB or more wraps there, while the record still holds all of it.
    if (bytes >= kFlagLengthWrap && (bytes & (kFlagLengthWrap - 1)) == recorded) recorded = bytes;
    // Rounding up to whole words lets 5 recorded bytes stand for 8, so the bytes needed may pass
    // the recorded figure by the padding alone.
    const uint64_t length = (recorded + 3) & ~uint64_t(3);
    if (length == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The record's own size bounds the read too, whatever the flags claim.
    if (bytes > length || f->size <= 0 || bytes > uint64_t(f->size)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Only the compiler's widths are known: anything else is a broken record.
    if (t < 1 || t > 4) fail(KPL_ERR_PANIC, __LINE__);
    d.samples.reserve(size_t(bytes));
    const uint8_t* p = s->samples;
    // Two- and four-byte samples lie in the host's byte order: they are loaded as integers and
    // sent out from the high byte down, 0x1234 as 12 34. One- and three-byte samples are copied as
    // they lie. The loads use memcpy because p need not be aligned.
    for (uint64_t i = 0; i < count; ++i, p += t) {
        switch (t) {
        case 1: d.samples.push_back(p[0]); break;
        case 3:
            for (int b = 0; b < 3; ++b) d.samples.push_back(p[b]);
            break;
        case 2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            d.samples.push_back(uint8_t(v >> 8));
            d.samples.push_back(uint8_t(v));
            break;
        }
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            for (int b = 3; b >= 0; --b) d.samples.push_back(uint8_t(v >> (8 * b)));
            break;
        }
        }
    }
    return make<IDOMSampledFunction>(m_root.get(), d);
}

shared_ptr<IDOMFunction> CDomDevice::createExponentialFunction(const FuncRecord* f) {
    IDOMExponentialFunction::Data d;
    copyCommon(f, 2, d.domain, d.range);
    const auto* e = static_cast<const FuncExponential*>(f->data);
    if (!e || !e->c0 || !e->diff) fail(KPL_ERR_UNDEFINED, __LINE__);
    d.numOutputs = uint32_t(f->n);
    d.exponent = (f->flags & FUNC_EXP_N1) ? 1.0f : e->n;
    // The record stores the difference of the end values, not C1 itself: 0.2 with a difference of
    // 0.5 gives C1 = 0.7.
    for (int32_t i = 0; i < f->n; ++i) {
        d.c0.push_back(e->c0[i]);
        d.c1.push_back(e->c0[i] + e->diff[i]);
    }
    return make<IDOMExponentialFunction>(m_root.get(), d);
}

shared_ptr<IDOMFunction> CDomDevice::createStitchingFunction(const FuncRecord* f) {
    IDOMStitchingFunction::Data d;
    copyCommon(f, 3, d.domain, d.range);
    const auto* s = static_cast<const FuncStitching*>(f->data);
    if (!s || s->k < 1 || !s->bounds || !s->encode || !s->subs) fail(KPL_ERR_UNDEFINED, __LINE__);
    d.numOutputs = uint32_t(f->n);
    // The record has k + 1 bounds, the outer ends included, and PDF lists just the inner ones: 0,
    // 0.25, 0.5, 1 for three parts gives 0.25 and 0.5.
    for (int32_t i = 1; i < s->k; ++i) d.bounds.push_back(s->bounds[i]);
    for (int32_t i = 0; i < s->k; ++i) {
        // Offset and slope again, but taken at the part's own two bounds: 0.5 and 1 with offset -1
        // and slope 2 give 0 and 1.
        const float o = s->encode[2 * i], k = s->encode[2 * i + 1];
        d.encode.push_back(s->bounds[i] * k + o);
        d.encode.push_back(s->bounds[i + 1] * k + o);
    }
    for (int32_t i = 0; i < s->k; ++i) d.functions.push_back(createFunction(s->subs[i]));
    return make<IDOMStitchingFunction>(m_root.get(), d);
}

shared_ptr<IDOMFunction> CDomDevice::createCalculatorFunction(const FuncRecord* f) {
    IDOMPostScriptCalculatorFunction::Data d;
    copyCommon(f, 4, d.domain, d.range);
    const auto* c = static_cast<const FuncCalculator*>(f->data);
    if (!c || !vmIsType(c->program, VT_ARRAY)) fail(KPL_ERR_UNDEFINED, __LINE__);
    d.numInputs = uint32_t(f->m);
    d.numOutputs = uint32_t(f->n);
    // A PostScript job has no PDF file: its programs read through an accessor of the context alone.
    shared_ptr<IPdfObjectAccessor> own;
    // Points either at the device's accessor or at the one held by own, so own has to stay in
    // scope until the program has been read.
    IPdfObjectAccessor* accessor = nullptr;
    if (hasObjectAccessor()) {
        accessor = &getObjectAccessor();
    } else {
        if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<ISession> session;
        if (OrvoPrivate* p = orvoPrivateOf(m_ctx)) session = shared_ptr<ISession>(p->session);
        if (!session) session = dynamicCast<ISession>(getRootObject());
        if (!session) fail(KPL_ERR_UNDEFINED, __LINE__);
        own = IPdfObjectAccessor::createForContext(session, m_ctx);
        accessor = own.get();
    }
    shared_ptr<IPDFObject> program = accessor->readObject(c->program, 0, false, false);
    convertPDFOperators(this, program);
    // Tested after the conversion: a program that is a single executable name has become an
    // operator by now and is refused.
    if (!program || program->getType() != ePDFArray) fail(KPL_ERR_UNDEFINED, __LINE__);
    d.program = program;
    d.factory = m_root.get();
    return make<IDOMPostScriptCalculatorFunction>(m_root.get(), d);
}

shared_ptr<IDOMFunction> CDomDevice::createFunctionFromList(int32_t count, const FuncRecord* const* functions) {
    if (count <= 0 || !functions) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (count == 1) return createFunction(functions[0]);
    IDOMGroupingFunction::Data d;
    for (int32_t i = 0; i < count; ++i) d.functions.push_back(createFunction(functions[i]));
    shared_ptr<IDOMGroupingFunction> fn = createInstance<IDOMGroupingFunction>(m_root.get());
    if (!fn || !fn->init(d)) fail(KPL_ERR_DOM_CREATE, __LINE__);
    return fn;
}

shared_ptr<IDOMFunction> CDomDevice::createFunctionFromValue(VmValue function) {
    if (!vmIsHeap(function) || !m_ctx) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    VmValue dict = function;
    if (vmIsType(function, VT_ARRAY)) {
        // A function procedure: { dictionary execfunction }.
        VmArray* a = vmArr(function);
        if (a->h.length != 2) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The last element may be the operator itself or still an executable name; either is
        // compared by name, and a literal /execfunction does not count.
        const VmValue second = objArrayGet(a, 1);
        const bool exec = vmIsType(second, VT_OPERATOR) ? vmLiteral(vmOpOf(second)->name) == nameSystem(m_ctx, SN_execfunction)
                                                        : (second & VM_EXECBIT) && vmLiteral(second) == nameSystem(m_ctx, SN_execfunction);
        if (!exec) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        dict = objArrayGet(a, 0);
    }
    if (!vmIsType(dict, VT_DICT) && !vmIsType(dict, VT_PDFSTREAM)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    FuncRecord* f = funcOf(m_ctx, dict);
    // A record made earlier is reused. Without one it is compiled, where 0 means success, and
    // looked up again.
    if (!f && funcCreate(m_ctx, dict) == 0) f = funcOf(m_ctx, dict);
    if (!f || f->h.type != VT_FUNCTION) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return createFunction(f);
}

// The device hook: none for what is not a function (a plain PostScript procedure).
shared_ptr<IDOMFunction> domdvFunctionOfValue(CDomDevice* device, VmValue function) {
    if (!device) return nullptr;
    try {
        return device->createFunctionFromValue(function);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        // The error code decides the result: bad arguments means no function and gives null, the
        // rest goes on to the caller. Changing the code of a check further down therefore changes
        // what the device gets.
        if (e.getErrorCode() == KPL_ERR_BAD_ARGUMENTS) return nullptr;
        throw;
    }
}

}  // namespace TulnOrvo
