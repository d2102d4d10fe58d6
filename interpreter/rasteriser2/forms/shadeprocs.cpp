// The shading procedure table: each ShadingType's painter (shadefunction.cpp,
// shadeaxial.cpp, shaderadial.cpp, shademesh.cpp).
#include "shadeprocs.h"

const ShadingProc shadingProcTable[8] = {nullptr,         shadeFunctionBased, shadeAxial,     shadeRadial,
                                         shadeFreeFormMesh, shadeLatticeMesh, shadePatchMesh, shadePatchMesh};
