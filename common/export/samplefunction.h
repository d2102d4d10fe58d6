// Function sampling: any DOM function as an equivalent 8-bit sampled function,
// evaluated on a regular grid over its domain, for consumers that read a table
// rather than run a program (DeviceN images, tint transforms into ICC spaces).
//
// Samples per input by the number of inputs m: 255 (m = 1), 45, 13, 7, 5, 4,
// 3 (m = 7), 2 from 8 on. Output j is stored against the space's range for
// component j when a space is given and has one, else the function's range,
// else [0, 1]; values outside that range are clamped into it.
//
// Errors: place "common\\support\\samplefunction"; 16 without factory or
// function; 99 "Unexpected number of input and outputs while sampling a
// function" for no inputs or outputs or more than 32, "Sampled function table
// would be too large" past 2^20 grid points or 2^26 bytes, "Failed to
// initialise a sampled function" when the result cannot be made. Errors of the
// function's own evaluation pass on.
#pragma once

#include "domcolorspace.h"
#include "domfunction.h"

namespace KPL {

shared_ptr<IDOMFunction> sampleFunction(IKPLClassFactory* factory, const shared_ptr<IDOMFunction>& function,
                                        const shared_ptr<IDOMColorSpace>& space);

// The grid size sampleFunction uses along each of `inputs` inputs (0 for none
// or more than 32).
uint32_t sampleFunctionGridSize(uint32_t inputs);

}  // namespace KPL
