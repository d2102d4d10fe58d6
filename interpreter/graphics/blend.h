// Blends: the "@blend" continuation, its record, and the blend operators
// "##_tulnblend_##", "_blnd_" and "_xblnd_".
#pragma once

#include "graphics.h"

// Sample kinds (the blend types of the default painting): 0 linear, 1 log,
// 2 linear with held ends, 3 HSB, 4 HSB with held ends, 5 HSB upwards, 6 HSB
// upwards with held ends, 7 mirrored, 8 packed 8-bit samples.
enum : int32_t { BLEND_PACKED = 8 };

// Called after painting (a pending radial ramp flushed before grestore).
struct BlendHook {
    int (*proc)(VmContext* ctx, BlendHook* hook);
    void* user;
};

// The record proper of an "@blend" frame; the frame's inline samples
// (8 bytes a component) come before it.
struct BlendRecord {
    int32_t step;           // state of the step procedure, 1 at creation (1-19)
    uint8_t newpathAtEnd;
    uint8_t shaped;         // radialBlend with `shape` instead of linearBlend
    uint8_t outerPresent;   // paint the outer matrix's area with the first sample first
    uint8_t gsaveDone;
    uint8_t* samples;       // packed samples or (start, increment) float pairs per component
    uint8_t* sampleBuffer;  // owned: samples computed by the step or built by an operator
    int64_t count;
    int32_t stepIndex;      // next sample a shaping procedure computes
    int32_t kind;
    int32_t shape;          // 0 circle, 1 square, 2 diamond
    int32_t components;     // 1, 3 or 4
    int32_t pad;
    float matrix[6];
    float outer[6];
    VmValue shaping;        // counted, or VM_EMPTY
    VmValue clipProc;       // counted, or VM_EMPTY
    float rampExtent[2];
    VmValue customColour;   // counted array, VM_NULL (the current colour space), or VM_EMPTY
    PathObj* clipPath;      // counted, or none
    ColourRecord colour;    // counted
    BlendHook* finish;
    int32_t customPath;     // choose the space through "objoverprint" and "setcustomimagecolorspace"
};

// Grows the parallelogram of the matrix's unit square by half a device pixel on each side.
void blendPadMatrix(float* m);
// The step count bounded by MinBlendSteps and MaxBlendSteps.
int64_t blendBoundSteps(VmContext* ctx, int64_t n);
// Pushes an "@blend" frame whose record is a copy of `rec` (its counted
// fields and sample buffer pass to the frame) with `inlineBytes` bytes copied
// into the inline samples (`rec.samples` pointing there when inlineBytes > 0).
// 2, or VMerror (then the record's references are released here).
int blendPush(VmContext* ctx, const BlendRecord& rec, const void* inlineBytes, size_t inlineSize);
// A record with every object field empty and the colour record blank.
void blendInitRecord(BlendRecord* rec);
// Releases what a record holds (objects, clip path, sample buffer, colour).
void blendReleaseRecord(VmContext* ctx, BlendRecord* rec);

// The operator object "_blnd_" (variants 0 and 1) or "_xblnd_" (2 and 3) for
// the interpreter's built-in procedures; not in systemdict. Made once per
// context (an executable operator, no reference owed).
VmValue gsBlendOperator(VmContext* ctx, int variant);
// The fountain-fill operator objects of recognised procsets ("_ftlfill_",
// "_ftrfill_", "_ftl4fill_", "_ftr4fill_" with variant bit 0 for the extended
// form, "_lf4fill_" with variants 0, 2 and 3, "_rf4fill_" with bits 0-2,
// "_linImg_"); made once per context and variant, not in systemdict.
VmValue gsFountainOperator(VmContext* ctx, int sysName, int variant);
// The operator object "_rdBlend_" carrying the procset's own procedure (run
// instead while "bHi?" is true); one reference, owned by the caller.
VmValue gsRdBlendOperator(VmContext* ctx, VmValue procedure);
// Paints the radial ramp "_rdBlend_" keeps pending in a new "@blend" frame
// whose finish hook (or none) is called after painting: 2, an error, or
// "not handled" (10) when nothing is pending or the prolog's mode keeps it
// ("bHi?", or "blend?" with "composite?" or a string "cData").
int blendFlushPending(VmContext* ctx, BlendHook* finish);
bool blendRampPending(VmContext* ctx);
// Releases a pending ramp unpainted (the context ends).
void blendDropPending(VmContext* ctx);
int opTulnBlend(VmContext* ctx, VmOperator* op);
int opBlnd(VmContext* ctx, VmOperator* op);

// The separation being rendered (0-3 the process plates, 4 a spot plate),
// -1 for composite output; blends of four components become one-plate gray
// ramps while it is set.
void gsSetSeparationPlate(VmContext* ctx, int plate);
int gsSeparationPlate(VmContext* ctx);
