// Internals shared by the shading procedures: the sampled image each one
// sends down the chain, colour evaluation and quantisation, and the Gouraud
// row rasteriser that meshes and function-based shadings fill.
#pragma once

#include <cmath>
#include <cstdint>

#include "formsprivate.h"
#include "function.h"
#include "shadeprocs.h"

// One shading sample per device pixel: the page's shading sample spacing is 2
// and samples are half of it apart.
inline constexpr float kShadeSampleSpacing = 1.0f;
// Samples along one axis of a shading image at most.
inline constexpr int32_t kShadeMaxSamples = 8192;
// Refinement of triangles by colour stops this deep.
inline constexpr int kShadeMaxDepth = 10;

// --- The image ---------------------------------------------------------------------------------
struct ShadeImage {
    ImageRecord rec;
    ColourRecord colour;  // a byte copy of the shading's record (no references taken)
    float decode[64];
    PathObj* outline;     // counted
    int32_t width, height;
    int32_t components;
    int32_t depth;        // 8 or 16
    int32_t masked;
    int32_t begun;        // imageBegin answered 0
};
// Fills the record for a width x height raster of the shading's colour space
// whose image space maps to the device by matrix (a mask row follows every
// data row when masked): 0 or VMerror. decode: (minimum, span) per
// component, or none. Nothing is sent yet.
int shadeImageSetup(VmContext* ctx, ShadingRecord* s, int32_t width, int32_t height, int masked, const float* matrix,
                    const float* decode, int depth, ShadeImage* image);
// The same in another colour space than the shading's (an Indexed space's base).
int shadeImageSetupIn(VmContext* ctx, const ColourRecord* colour, int components, int32_t width, int32_t height,
                      int masked, const float* matrix, const float* decode, int depth, ShadeImage* image);

// What a shading sends once its image has begun: every row (the frame ends
// the image after it), from the shading's own work record.
using ShadeRowsProc = int (*)(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target);
// Frees the work record.
using ShadeReleaseProc = void (*)(VmContext* ctx, void* work);
// Pushes the image's "@image" frame, which takes the set-up image and the
// work record: its step sends imageBegin to the target and, after any frames
// a device below pushed for it (a converter running the space's procedures
// keeps the record until they end), the rows and imageEnd. The record lives
// in the frame, never on the caller's stack. Answers 2, or an error with
// the image and the work released.
int shadeImageRun(VmContext* ctx, ShadeImage* image, DeviceNode* target, ShadeRowsProc rows, ShadeReleaseProc release,
                  void* work);
// One row (its mask after it when masked).
int shadeImageRow(VmContext* ctx, ShadeImage* image, int32_t row, const uint8_t* data, const uint8_t* mask,
                  DeviceNode* target);
// imageEnd when the image began, and the outline released.
int shadeImageEnd(VmContext* ctx, ShadeImage* image, DeviceNode* target);

// --- Colours -----------------------------------------------------------------------------------
// The shading's function(s) at in[0 .. m): the raw component values.
int shadeEvaluate(VmContext* ctx, ShadingRecord* s, const float* in, int m, float* out);
// The function(s) at t = t0 + clamp((i + offset) / n, 0, 1) x span for i in [first, end),
// components of each i in turn; equal t values copy the previous values.
int shadeSampleFunction(VmContext* ctx, ShadingRecord* s, float* out, int64_t first, int64_t end, double n, double t0,
                        double span, double offset = 0);
// q = v x (2^depth - 1) rounded half away from zero, clamped. Inline: it
// runs for every component of every sample of a smooth shading.
inline uint32_t shadeQuantise(double v, int depth) {
    const double top = depth == 16 ? 65535.0 : 255.0;
    if (!(v > 0)) return 0;
    const double q = std::floor(v * top + 0.5);
    return q >= top ? uint32_t(top) : uint32_t(q);
}
// The (minimum, span) pairs colour values are normalised by before quantisation:
// a CIE-based space's ranges, else the function's or Decode's output ranges.
// Answers whether any differs from [0 1] (the image then carries them as Decode).
bool shadeValueRanges(const ShadingRecord* s, float* ranges);
// The function record of a one-input shading's first function.
FuncRecord* shadeFunctionRecord(VmContext* ctx, const ShadingRecord* s, int i);
// Samples of a stitching function (its subfunction count), else 1.
int32_t shadeStitchCount(VmContext* ctx, const ShadingRecord* s);

// --- The Gouraud row rasteriser ------------------------------------------------------------------
// One trapezoid of a triangle, in the bucket of its first row.
struct ShadeEdge {
    ShadeEdge* next;
    int32_t rows;
    int32_t serial;
    int32_t firstRow;
    double xl, xr;    // left and right edge at the first row's centre
    double dxl, dxr;  // per row
    // The colour plane of the triangle follows the record: for each value
    // {c, gx, gy} with value = c + gx x + gy y in image space; the last two
    // values are u and v for patch meshes.
    double* plane() { return reinterpret_cast<double*>(this + 1); }
};

struct ShadeMesh {
    VmContext* ctx;
    int32_t width, height;
    int32_t components;  // colour values of the image
    int32_t values;      // components, plus u and v for patch meshes
    int32_t depth;
    int32_t patch;       // overlap order by {serial, v, u}
    int32_t serial;      // of the triangle (or patch) being added
    ShadeEdge** buckets;  // one list per row, then the last record of each
    int32_t edgeCount;
    int64_t edgeLimit;
    // A Background: every row starts as it (samples), and no mask is sent.
    const uint8_t* background;
    float ranges[64];  // (minimum, span) to normalise colour values
};
int shadeMeshInit(VmContext* ctx, ShadeMesh* mesh, int32_t width, int32_t height, int components, int patch, int depth);
// A Gouraud triangle, points in image space, colours already normalised to [0 1]
// (u and v after them for patch meshes): 0 or VMerror.
int shadeAddTriangle(ShadeMesh* mesh, const float* p0, const float* p1, const float* p2, const float* c0,
                     const float* c1, const float* c2);
// Renders every row from the buckets into the image (begun) and ends it.
int shadeMeshRows(VmContext* ctx, ShadeMesh* mesh, ShadeImage* image, DeviceNode* target);
// Frees every row bucket with its edge records, and the bucket array.
void shadeFreeRowBuckets(VmContext* ctx, ShadeMesh* mesh);
// A cursor that makes the mesh's rows again, in order, leaving its buckets
// as they are (a display list keeps the mesh instead of its rows): null
// when memory is short. Row y (at or after the last one made) into data and
// its mask into mask, either null: 0, rangecheck or VMerror. A row's data is
// made straight into data, so it is asked once (again: rangecheck).
void* shadeMeshCursorOpen(VmContext* ctx, ShadeMesh* mesh);
int shadeMeshCursorRow(VmContext* ctx, void* cursor, int32_t y, uint8_t* data, uint8_t* mask);
void shadeMeshCursorClose(VmContext* ctx, void* cursor);

// The triangles of a mesh or function-based shading, added before its image
// begins, with the Background row they start from: its rows are rendered by
// shadeMeshWorkRows once the image has begun.
struct ShadeMeshWork {
    ShadeMesh mesh;
    uint8_t* background;
    void* colorants;  // the colorant table of an Indexed mesh's DeviceN base
};
int shadeMeshWorkRows(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target);
void shadeFreeMeshWork(VmContext* ctx, void* work);
// Offers the work's rows to the device the image's rows go to (a page
// display list keeps the work and makes the rows at playback): true when it
// took the work, which the caller then neither renders nor releases.
bool shadeMeshWorkOffered(VmContext* ctx, void* work, DeviceNode* target);

// Triangle refinement for function-based shadings and meshes with a function: corners carry
// image coordinates and function inputs (m of them); colours are evaluated and the triangle is
// split while its colour is not linear within the smoothness.
struct ShadeRefine {
    ShadeMesh* mesh;
    ShadingRecord* s;
    int32_t inputs;     // 1 or 2
    float smoothness;
    int32_t stitch;     // move t towards the mean (stitching functions)
};
int shadeRefineTriangle(VmContext* ctx, ShadeRefine* r, const float* p0, const float* p1, const float* p2, int depth);
// A refine corner: x, y, the inputs (two), then u and v of a patch.
inline constexpr int kShadeCorner = 6;
