// Function objects (FunctionType 0 sampled, 2 exponential, 3 stitching, 4
// calculator): a function dictionary (or PDF stream) is compiled once into a
// record kept in the dictionary's cached-object slot, and evaluated on floats
// with Domain clipping of the inputs and Range clipping of the outputs.
#pragma once

#include <cstdint>

#include "vmtypes.h"

// The type byte of a function record.
inline constexpr uint8_t VT_FUNCTION = 26;

struct FuncRecord;
// m inputs (overwritten during evaluation) and n outputs.
struct FuncArgs {
    float* in;
    float* out;
};
typedef int (*FuncEvaluator)(VmContext* ctx, FuncRecord* f, FuncArgs* args);

enum : uint32_t {
    FUNC_ORDER1 = 0x1,       // sampled: Order 1
    FUNC_EXP_N1 = 0x1,       // exponential: N is the integer 1
    FUNC_EXP_NINT = 0x2,     // exponential: N is an integer
};

struct FuncRecord {
    VmObject h;
    int32_t serial;
    int32_t type;
    int32_t m;
    int32_t n;
    uint32_t flags;  // sampled: bit 0 Order 1, bits 1-3 bytes per stored sample, bits 8-31 sample bytes
    float* domain;   // 2m
    float* range;    // 2n, or none
    void* data;      // the type's data (below)
    FuncEvaluator evaluate;
    int32_t size;    // bytes of the record and its arrays
    int32_t order;   // sampled: 1 or 3
};

// Type data.
struct FuncSampled {
    int32_t* sizes;    // m
    float* encode;     // m pairs (offset, slope)
    float* decode;     // n pairs (offset, scale)
    uint8_t* samples;  // prod(sizes) x n samples of 1 to 4 bytes, first input fastest
    int32_t bytes;     // per stored sample
};
struct FuncExponential {
    float n;      // the exponent (unused when it is exactly 1)
    float* c0;    // n
    float* diff;  // C1 - C0
};
struct FuncStitching {
    int32_t k;
    float* bounds;       // k + 1: Domain lower, Bounds, Domain upper
    float* encode;       // k pairs (offset, slope)
    FuncRecord** subs;   // k, counted
};
struct FuncCalculator {
    VmValue program;  // the procedure, counted
};

// The one-entry result cache of funcEvaluateCached, owned by the caller through a cell.
struct FuncCache {
    FuncRecord* record;
    int32_t serial;
    int32_t m;
    float in[10];
    float out[10];
};

// Compiles a function dictionary or PDF stream into its cached-object slot.
int funcCreate(VmContext* ctx, VmValue object);
// The compiled record of a dictionary or PDF stream after funcCreate, or none.
FuncRecord* funcOf(VmContext* ctx, VmValue object);
int funcEvaluate(VmContext* ctx, FuncRecord* f, FuncArgs* args);
int funcEvaluateCached(VmContext* ctx, FuncRecord* f, FuncArgs* args, FuncCache** cell);
void funcCacheFree(VmContext* ctx, FuncCache** cell);
int funcOutputNearZero(VmContext* ctx, FuncRecord* f, int index);
int opExecfunction(VmContext* ctx, VmOperator* op);
void funcDestroy(VmContext* ctx, VmObject* o);

// Seams of the PDF reader and the DOM painter (none until they exist):
// the decoded data of a PDF stream as a file (a counted reference or an error
// code), and whether a DOM page is being painted (compiled records are then
// reused as under PDF content).
extern VmValue (*funcOpenPdfStream)(VmContext* ctx, VmValue stream);
extern int (*funcDomPainting)(VmContext* ctx);
