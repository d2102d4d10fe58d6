// The shading procedure table. Until the shading painters land every type
// answers unimplemented, as the chain answers for marks it cannot paint.
#include "shadeprocs.h"

#include "vmtypes.h"

namespace {
int shadeUnimplemented(VmContext*, PatternRecord*, int32_t, int32_t, int32_t, int32_t, const int32_t*, DeviceNode*,
                       int) {
    return E_unimplemented;
}
}  // namespace

int shadeFunctionBased(VmContext* ctx, PatternRecord* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       const int32_t* clip, DeviceNode* t, int depth) {
    return shadeUnimplemented(ctx, p, x0, y0, x1, y1, clip, t, depth);
}
int shadeAxial(VmContext* ctx, PatternRecord* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const int32_t* clip,
               DeviceNode* t, int depth) {
    return shadeUnimplemented(ctx, p, x0, y0, x1, y1, clip, t, depth);
}
int shadeRadial(VmContext* ctx, PatternRecord* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const int32_t* clip,
                DeviceNode* t, int depth) {
    return shadeUnimplemented(ctx, p, x0, y0, x1, y1, clip, t, depth);
}
int shadeFreeFormMesh(VmContext* ctx, PatternRecord* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      const int32_t* clip, DeviceNode* t, int depth) {
    return shadeUnimplemented(ctx, p, x0, y0, x1, y1, clip, t, depth);
}
int shadeLatticeMesh(VmContext* ctx, PatternRecord* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                     const int32_t* clip, DeviceNode* t, int depth) {
    return shadeUnimplemented(ctx, p, x0, y0, x1, y1, clip, t, depth);
}
int shadePatchMesh(VmContext* ctx, PatternRecord* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                   const int32_t* clip, DeviceNode* t, int depth) {
    return shadeUnimplemented(ctx, p, x0, y0, x1, y1, clip, t, depth);
}

const ShadingProc shadingProcTable[8] = {nullptr,         shadeFunctionBased, shadeAxial,     shadeRadial,
                                         shadeFreeFormMesh, shadeLatticeMesh, shadePatchMesh, shadePatchMesh};
