// Shading functions for the shading builders: evaluation into scene colours,
// and the parameter values where a function may jump or change its character
// (the places where bands and rings are cut).
//
// Errors: place "tulnorvo\\vulkan\\vkrfunctions"; 16 for bad arguments, 99
// "Internal Error: Bad state in CFunctionColours" for an evaluation the object
// is not set up for.
#pragma once

#include <cstdint>
#include <set>

#include "domfunction.h"
#include "kplrcobject.h"

namespace TulnOrvo {

class CVkRColourScenario;

class CFunctionColours {
public:
    // Every argument is required; more than 2 inputs or more than 32 outputs is error 16.
    void setup(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMFunction>& function,
               const KPL::shared_ptr<CVkRColourScenario>& scenario);
    // The colour at t (1 input) or (x, y) (2 inputs) in the scene colour
    // space, getNumComponents floats; inputs and outputs are not clamped.
    void getColour(float t, float* out) const;
    void getColour2(float x, float y, float* out) const;
    uint32_t getNumComponents() const;
    // Whether the colours at 1/3 and 2/3 of [t0, t1] lie within 0.02 of the
    // interpolation between the ends, in every component.
    bool isLinear(float t0, float t1) const;

private:
    void convert(const float* values, float* out) const;

    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::shared_ptr<KPL::IDOMFunction> m_function;
    KPL::shared_ptr<CVkRColourScenario> m_scenario;
    uint32_t m_inputs = 0;
};

class CFunctionDiscontinuities {
public:
    // The set for one input over the function's domain of that input.
    void init(const KPL::shared_ptr<KPL::IDOMFunction>& function, uint32_t input);
    // Adds the function's possible jumps within its interval [a, b], mapped
    // onto [c, d]; weight is the share of the top-level range [c, d] stands for.
    void collect(const KPL::shared_ptr<KPL::IDOMFunction>& function, uint32_t input, float a, float b, float c,
                 float d, double weight);
    // The smallest member above a when it is not above b; otherwise b.
    float nextDiscontinuity(float a, float b) const;
    const std::set<float>& values() const noexcept { return m_values; }

private:
    void collectAt(const KPL::shared_ptr<KPL::IDOMFunction>& function, uint32_t input, float a, float b, float c,
                   float d, double weight, uint32_t depth);

    std::set<float> m_values;
};

}  // namespace TulnOrvo
