// DOM functions: m real inputs to n real outputs, as tint transforms, lookups
// of Indexed spaces and colour ramps of gradients and shadings.
//
// Five kinds, made through the class factory from their creation records and
// never changed after init; any thread may evaluate them at once. The sampled
// and calculator kinds keep a bounded cache of recent results.
//
// Errors: place "dom\\domfunction"; 16 for a null pointer or an index out of
// range, 99 with a text for zero counts and evaluation faults, 6 when memory
// for the interpolation cannot be had. A NaN input is clipped to the lower
// bound with the warning "Non-finite value being presented to a function!".
#pragma once

#include <cstdint>

#include "kplhash.h"
#include "kplobject.h"
#include "kplvector.h"
#include "pdfobjects.h"

namespace KPL {

class IInputStream;

// The value of IDOMFunction::getFunctionType (not the PDF FunctionType).
enum eDOMFunctionType : int32_t {
    eDOMSampledFunction = 0,
    eDOMExponentialFunction = 1,
    eDOMStitchingFunction = 2,
    eDOMGroupingFunction = 3,
    eDOMPostScriptCalculatorFunction = 4,
};

class IDOMFunction : public virtual IKPLObject, public virtual IDOMHashable {
public:
    virtual int32_t getFunctionType() const = 0;
    virtual uint32_t getNumInputs() const = 0;
    virtual uint32_t getNumOutputs() const = 0;
    // Error 16 for an index at or past the input count.
    virtual void getDomain(uint32_t index, float& minimum, float& maximum) const = 0;
    // False (outputs untouched) when the function has no range.
    virtual bool getRange(uint32_t index, float& minimum, float& maximum) const = 0;
    // getNumInputs values in, getNumOutputs values out.
    virtual void evaluate(const int32_t* in, float* out) const = 0;
    virtual void evaluate(const float* in, float* out) const = 0;
};

class IDOMSampledFunction : public IDOMFunction {
public:
    class Data : public CClassParams {
    public:
        uint32_t numInputs = 0;
        CKPLVector<float> domain;
        uint32_t numOutputs = 0;
        CKPLVector<float> range;
        CKPLVector<uint32_t> size;  // samples along each input
        uint8_t bitsPerSample = 0;  // 1, 2, 4, 8, 12, 16, 24 or 32
        int32_t order = 0;          // kept; interpolation is multilinear
        CKPLVector<float> encode;   // empty: (0, size - 1) per input
        CKPLVector<float> decode;   // empty: the range
        CKPLVector<uint8_t> samples;
    };
    virtual uint32_t getSize(uint32_t input) const = 0;
    virtual uint8_t getBitsPerSample() const = 0;
    virtual int32_t getOrder() const = 0;
    virtual void getEncode(uint32_t input, float& minimum, float& maximum) const = 0;
    virtual void getDecode(uint32_t output, float& minimum, float& maximum) const = 0;
    virtual const CKPLVector<uint8_t>& getSamples() const = 0;
};

class IDOMExponentialFunction : public IDOMFunction {
public:
    class Data : public CClassParams {
    public:
        CKPLVector<float> domain;  // exactly one pair
        uint32_t numOutputs = 0;
        CKPLVector<float> range;   // empty or n pairs
        CKPLVector<float> c0;      // empty: n zeros
        CKPLVector<float> c1;      // empty: n ones
        float exponent = 1.0f;
    };
    virtual float getC0(uint32_t output) const = 0;
    virtual float getC1(uint32_t output) const = 0;
    virtual float getExponent() const = 0;
};

class IDOMStitchingFunction : public IDOMFunction {
public:
    class Data : public CClassParams {
    public:
        CKPLVector<float> domain;  // exactly one pair
        uint32_t numOutputs = 0;
        CKPLVector<float> range;
        CKPLVector<float> bounds;  // k - 1 values
        CKPLVector<float> encode;  // k pairs
        CKPLVector<shared_ptr<IDOMFunction>> functions;
    };
    virtual uint32_t getNumFunctions() const = 0;
    // Error 16 past the end, 99 "Unable to retrieve function" for a null entry.
    virtual shared_ptr<IDOMFunction> getFunction(uint32_t index) const = 0;
    virtual const CKPLVector<float>& getBounds() const = 0;
    virtual const CKPLVector<float>& getEncode() const = 0;
};

// One-output sub-functions of a common input count, one output each.
class IDOMGroupingFunction : public IDOMFunction {
public:
    class Data : public CClassParams {
    public:
        CKPLVector<shared_ptr<IDOMFunction>> functions;
    };
    virtual uint32_t getNumFunctions() const = 0;
    virtual shared_ptr<IDOMFunction> getFunction(uint32_t index) const = 0;
};

// Runs a PostScript calculator program (an executable PDF array of numbers,
// booleans, procedures and operators) on an operand stack of its own.
class IDOMPostScriptCalculatorFunction : public IDOMFunction {
public:
    class Data : public CClassParams {
    public:
        CKPLVector<float> domain;  // 2m values
        uint32_t numInputs = 1;
        uint32_t numOutputs = 0;
        CKPLVector<float> range;   // empty or 2n values
        shared_ptr<TulnOrvo::IPDFObject> program;
        IKPLClassFactory* factory = nullptr;  // makes stacks, executors and streams; not owned
    };
    // A new stream over the program written as PostScript text.
    virtual shared_ptr<IInputStream> getProgramText() const = 0;
    // Error 99 "PostScript calculator function is missing the proc" without one.
    virtual shared_ptr<TulnOrvo::IPDFObject> getProgram() const = 0;
    // count samples of m 16-bit values to count samples of n bytes:
    // v = in * inScale + inOffset, out = clamp((f(v) - outOffset) * outScale, 0, 255).
    virtual void transformSamples(const uint16_t* in, uint8_t* out, const float* inScale, const float* inOffset,
                                  const float* outScale, const float* outOffset, uint32_t count) const = 0;
};

// min when value < min, max when value > max, min (with a warning) for a NaN.
float clip(float value, float minimum, float maximum);

}  // namespace KPL
