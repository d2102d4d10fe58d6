// The shading procedures: each renders a shading as an image of 8- or 16-bit
// samples in the shading's colour space and sends it to the target with
// imageBegin, imageData and imageEnd, clipped by the graphics state's clip.
#pragma once

#include <cstdint>

#include "forms.h"

// (pattern, area box x0 y0 x1 y1 in device integers, clip box {x0, y0, x1, y1},
// target, sample depth 8 or 16). 0, 2 (a frame was pushed that renders the
// image) or an error.
typedef int (*ShadingProc)(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                           const int32_t* clipBox, DeviceNode* target, int depth);

// Indexed by ShadingType; entry 0 is empty.
extern const ShadingProc shadingProcTable[8];

int shadeFunctionBased(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       const int32_t* clipBox, DeviceNode* target, int depth);
int shadeAxial(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
               const int32_t* clipBox, DeviceNode* target, int depth);
int shadeRadial(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                const int32_t* clipBox, DeviceNode* target, int depth);
int shadeFreeFormMesh(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      const int32_t* clipBox, DeviceNode* target, int depth);
int shadeLatticeMesh(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                     const int32_t* clipBox, DeviceNode* target, int depth);
int shadePatchMesh(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                   const int32_t* clipBox, DeviceNode* target, int depth);

