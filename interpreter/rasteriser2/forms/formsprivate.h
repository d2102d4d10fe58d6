// Internals shared by the files of the form and pattern machinery.
#pragma once

#include "forms.h"
#include "vmcore.h"

struct FormCacheEntry {
    FormRecord* form;  // not counted
    DlList* list;      // counted
    FormCacheEntry* next;
};
struct PatternCacheEntry {
    PatternRecord* pattern;  // not counted
    uint64_t size;
    PatternCacheEntry* next;
};

// Per-context data (VmGlobals::forms).
struct FormsGlobals {
    DlList* lists;    // every display-list object, newest first
    uint64_t total;   // their accounted bytes
    FormCacheEntry* formCache;        // most recently used first
    PatternCacheEntry* patternCache;  // most recent first
    int32_t formIds, patternIds, dashSerials;
    // 0 where a recording must not start a spill (set around the calls that may not spill).
    int32_t spillPermitted;
    // Bit 0 while a form or pattern PaintProc runs.
    uint32_t paintProc;
    // The matrix patterns made inside a form are placed by (the form's CTM); the
    // default matrix while hasPatternSpace is 0.
    float patternSpace[6];
    int32_t hasPatternSpace;
    // The two tiling-query switches: while either is set, a tiling pattern
    // asks the devices below whether a recording takes its cells, and is then
    // replayed per cell. No job parameter sets them.
    int32_t tilingQuery[2];
};
// The pattern-space matrix now.
void formsPatternSpace(VmContext* ctx, float* out);
FormsGlobals* formsGlobals(VmContext* ctx);

// Accounting of an element's cost against its list and the context total.
void dlRecCharge(VmContext* ctx, DlList* list, int64_t bytes);
// Appends an element after a reservation (the payload already charged); answers what the
// reservation answered turned into a recording result (0, or 2 when a spill started).
int dlRecAppend(VmContext* ctx, DlList* list, int32_t kind, void* payload, int reserved);
// A recorded halftone or transfer element replayed: made current and sent to the node (0 or an error).
int dlReplayHalftone(VmContext* ctx, const DlHalftone* h, DeviceNode* node);
int dlReplayTransfer(VmContext* ctx, const DlTransfer* x, DeviceNode* node);
// A recorded image block as the delivery of an image record.
void dlImageBlockInto(const DlImageBlock& b, ImageRecord* r);
void dlRecFreeElement(VmContext* ctx, DlElement* e);
// The cost of a path element.
int64_t dlRecPathCost(const PathObj* path);
int64_t dlRecShapeCost(const ShapeObj* shape);
// Reserve, then turn the answer into 0 (go on), or the recording call's error.
int dlRecReserveFor(VmContext* ctx, DlList* list, int64_t cost, DeviceNode* node, int limits, int* reserved);

// The paint-parameter block as a list keeps it (the cached font instance cleared).
inline GsStrokeParams dlRecParams(const GsStrokeParams& p) {
    GsStrokeParams c = p;
    c.fontInstance = 0;
    return c;
}
// Placement of a list at the current state: the block of the graphics state with the matrix m.
void dlRecPlacement(VmContext* ctx, GsStrokeParams* out, const float* m);
// The chain of the newest state saved by a capture install (the recording device at its head).
DeviceNode* dlRecCaptureChain(VmContext* ctx);
// llx lly urx ury with llx <= urx and lly <= ury.
void formsNormaliseBox(const float* in, float* out);
// User-parameter switches.
bool formsUserBool(VmContext* ctx, const char* key);
int formsRoundHalfAway(float v);
// Reads numbers from an array value: 1 when it holds exactly n numbers.
int formsNumbers(VmValue v, float* out, int n);
// The box of every point of a mesh's vertex data (a file source read through
// from its start), in shading space: 0, or the reading's error.
int shadeMeshDataBounds(VmContext* ctx, ShadingRecord* s, float* bounds);
// The value under a system name in a dictionary (VM_EMPTY when absent or not a dictionary).
VmValue formsGet(VmContext* ctx, VmValue dict, int sysName);

// The run of an Indexed mesh's lookup procedure over its entries, in the
// steps of the operator that makes the shading's instance (zeroed to start).
struct CieRange;
struct ShadingLookupRun {
    int32_t started, index, m;
    int64_t depth;    // operands below the procedure's argument
    CieRange* range;  // a CIE-based base's (minimum, span) per component, owned
};
// The bytes of one entry of an Indexed shading's lookup over a base of this
// family: its components for a device or CIE-based base, 1 for a Separation,
// its colorants for a DeviceN; 0 for any other base.
int32_t shadingLookupEntry(VmContext* ctx, VmValue base, int32_t family);
// 0 when the shading needs no procedure run (or its table is complete), the
// procedure to run next (its argument pushed), or an error code. Called
// again after the procedure has run, with its results on the stack.
VmValue shadingLookupStep(VmContext* ctx, ShadingRecord* s, ShadingLookupRun* run);
void shadingLookupRunFree(VmContext* ctx, ShadingLookupRun* run);
