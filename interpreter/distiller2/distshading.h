// Function objects written from the interpreter's compiled functions, Shading
// dictionaries with their mesh data, shading patterns, and halftones with the
// spot and transfer functions captured for them.
// Procedures take the context first and answer 0 or an interpreter error
// unless a record or value is their result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distpaint.h"
#include "vmdigest.h"

struct DeviceDescriptor;
struct DeviceNode;
struct FuncRecord;
struct ShadingRecord;
struct PatternRecord;

// --- Function objects --------------------------------------------------------------------------
// Output range mapping: output i goes from source[i] into target[i].
struct DistRangeMap {
    int32_t count;
    const DistRange* source;
    const DistRange* target;
};
// Required domain limits: count numbers, (low, high) pairs the Domain must cover.
struct DistDomainLimits {
    int32_t count;
    const float* values;
};

// A function is described twice through one writer: into a digest, then into the object.
struct DistFunctionSink;
struct DistFunctionSinkOps {
    int (*putValue)(VmContext* ctx, DistFunctionSink* sink, int sysName, VmValue value);
    int (*putInts)(VmContext* ctx, DistFunctionSink* sink, int sysName, const int32_t* values, int32_t count);
    int (*putReals)(VmContext* ctx, DistFunctionSink* sink, int sysName, const float* values, int32_t count);
    int (*putData)(VmContext* ctx, DistFunctionSink* sink, const uint8_t* bytes, size_t count);
};
struct DistFunctionSink {
    const DistFunctionSinkOps* ops;
};
struct DistHashSink {
    DistFunctionSink base;
    DistMd5 md5;
};
struct DistObjectSink {
    DistFunctionSink base;
    DistObject* object;
    DistState* state;
};
void distInitHashSink(DistHashSink* sink);
void distInitObjectSink(DistObjectSink* sink, DistState* state, DistObject* object);

// The value mapped from the source range into the target range (a zero-width source gives the target's low).
float distMapRange(float v, const DistRange& source, const DistRange& target);
// The reference name of the function object of a compiled record, or an error code in the word.
VmValue distFunctionObject(VmContext* ctx, DistContent* content, FuncRecord* record, const DistRangeMap* map,
                           const DistDomainLimits* limits);
// With single set and fewer than two records, the one reference; else an array of references.
VmValue distFunctionArray(VmContext* ctx, DistContent* content, FuncRecord* const* records, int32_t count, int single,
                          const DistRangeMap* map, const DistDomainLimits* limits);
int distPutFunction(VmContext* ctx, DistContent* content, VmDict* dict, int sysName, FuncRecord* const* records,
                    int32_t count, int single, const DistRangeMap* map, const DistDomainLimits* limits);
int distWriteFunctionBody(VmContext* ctx, DistFunctionSink* sink, DistContent* content, FuncRecord* record,
                          const DistRangeMap* map, const DistDomainLimits* limits);
// The calculator text of a procedure ("{ 1 add}"), appended to out; typecheck for a token PDF cannot hold.
struct DistTextBuffer {
    char* bytes;  // memAlloc'd, or null
    size_t length;
    size_t capacity;
};
int distCalculatorText(VmContext* ctx, DistContent* content, VmValue procedure, DistTextBuffer* out);
void distFreeTextBuffer(VmContext* ctx, DistTextBuffer* buffer);
// Appends n bytes, kept NUL-terminated; false when memory ran out.
bool distAppendText(VmContext* ctx, DistTextBuffer* buffer, const char* text, size_t n);
// The same for a PostScript procedure that must mean the same as a calculator program: 1 (the buffer
// freed) for a token, a name that no longer means its operator, or a procedure that if and ifelse do not take.
int distCalculatorProgram(VmContext* ctx, DistContent* content, VmValue procedure, DistTextBuffer* out);

// --- Shadings and shading patterns -------------------------------------------------------------
// An equal Shading object written before, found by the digest of its dictionary and data.
struct DistShadingEntry {
    DistShadingEntry* next;  // the store's list
    uint8_t digest[16];
    DistObject* object;
    VmValue refName;
    VmValue resourceName;  // "Sh%d", or 0 until asked
};
struct DistPatternNode {
    DistPatternNode* next;  // the store's list
    uint8_t digest[16];
    uint8_t hasDigest;
    uint8_t coloured;    // 0 for an uncoloured tiling pattern
    uint8_t background;  // its shading has a Background
    DistObject* object;
    VmValue refName;
    DistShadingEntry* shading;
    VmValue resourceName;  // "PT%d", or 0 until asked
};
struct DistPatternUse {
    DistPatternNode* node;
    int32_t id;
    int32_t patternType;
    float matrix[6];
};
struct DistPatternUseBlock {
    DistPatternUseBlock* next;
    int32_t capacity;
    int32_t used;
    DistPatternUse uses[1];  // capacity of them
};
struct DistMap;
struct DistPatternStore {
    DistPatternUseBlock* blocks;  // the newest first
    DistMap* uses;      // identifier digest -> use
    DistMap* contents;  // content digest -> node
    DistMap* shadings;  // shading digest -> entry
    DistPatternNode* nodes;
    DistShadingEntry* entries;
    int32_t counter;  // "PT%d" and "Sh%d"
};

// The digest of an object's dictionary and then of its stream data.
int distDigestObjectAndData(VmContext* ctx, DistObject* object, uint8_t out[16]);
// The Decode values of re-encoded mesh data (4 + 2k numbers, *count of them, memFree'd by the caller), or null.
float* distMeshBounds(VmContext* ctx, const ShadingRecord* shading, DistColourSpace* space, int32_t* count);
int distWriteShadingFunction(VmContext* ctx, DistContent* content, const ShadingRecord* shading, VmDict* dict,
                             DistColourSpace* space, const DistDomainLimits* limits);
int distWriteMeshShading(VmContext* ctx, DistContent* content, const ShadingRecord* shading, DistObject* object,
                         DistColourSpace* space);
int distWriteMeshData(VmContext* ctx, DistContent* content, const ShadingRecord* shading, DistObject* object,
                      DistColourSpace* space);
// Makes or finds the Shading object of a shading pattern and stores it under Shading in the pattern's dictionary.
int distMakeShading(VmContext* ctx, DistContent* content, const PatternRecord* pattern, DistPatternNode* node,
                    VmDict* patternDict);

// The use recorded for the instance's identifier, or null (0 either way).
int distFindPattern(VmContext* ctx, DistState* state, const PatternRecord* pattern, DistPatternUse** out);
int distMakePattern(VmContext* ctx, DistContent* content, const PatternRecord* pattern, DistPatternUse** out);
// "PT%d" of the use's pattern and "Sh%d" of its shading, made on first use; an error code in the word.
VmValue distPatternName(VmContext* ctx, DistState* state, DistPatternUse* use);
VmValue distShadingName(VmContext* ctx, DistContent* content, DistPatternUse* use);
inline int distSamePatternNode(const DistPatternUse* a, const DistPatternUse* b) { return a && b && a->node == b->node; }
inline DistObject* distPatternUseObject(const DistPatternUse* use) { return use->node->object; }
inline int distPatternUseColoured(const DistPatternUse* use) { return use->node->coloured; }
inline int distPatternUseBackground(const DistPatternUse* use) { return use->node->background; }
void distPatternUseMatrix(const DistPatternUse* use, float out[6]);
// Whether a use names a pattern object the document holds (a tiling cell that failed names none).
inline int distPatternUseWritten(const DistPatternUse* use) { return use && use->node && use->node->object; }
// The use of a pattern instance that can be named in a content: a shading pattern's made on first
// use, a tiling pattern's captured with its cell; null when there is none (0), or an error.
int distPatternUseFor(VmContext* ctx, DistContent* content, const PatternRecord* pattern, DistPatternUse** out);

// --- The pattern layer (distpattern.cpp) ---------------------------------------------------------
// "@distpattern", registered as "@patterndisplaylist": the "@dist" procedures with its own open,
// close and control (control 0x10003, a cell begins with the pattern record, makes the pattern).
const DeviceDescriptor& distPatternLayerDescriptor();
int distRegisterPatternLayer(VmContext* ctx);
void distUnregisterPatternLayer(VmContext* ctx);
int distPatternOpen(VmContext* ctx, DeviceNode* node);
int distPatternClose(VmContext* ctx, DeviceNode* node);
int distPatternControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);
// The shading-fill road of a fill: with a shading pattern as the colour and the pending path equal to the
// clip, "BX/Sh%d sh EX" (inside q/cm/Q when the pattern matrix is not the identity): 1 when written.
int distShadingFill(VmContext* ctx, DistContent* content, const PatternRecord* pattern);
// Frees the pattern store, the function cache, the halftone list and the capture stores of a job.
void distFreeShadingStores(VmContext* ctx, DistState* state);

// --- Halftones ---------------------------------------------------------------------------------
struct DistHalftoneEntry {
    DistHalftoneEntry* next;
    int32_t identity;
    DistObject* object;
};
void distFreeHalftoneList(VmContext* ctx, DistState* state);
// Puts HT into a graphics-state parameter dictionary: /Default, or the reference of the halftone
// object made (or found again by the halftone's identity) from the graphics state's halftone.
int distWriteHalftone(VmContext* ctx, DistContent* content, VmDict* gstate);
// The name of a procedure's digest, VM_EMPTY without a digest, or an error code in the word.
VmValue distProcedureDigestName(VmContext* ctx, VmValue procedure);
int distBuildSpotSignatures(VmContext* ctx, DistState* state);
// The name of the named spot function with these 289 samples, else the reference of a sampled function.
VmValue distSpotFunctionFromSamples(VmContext* ctx, DistContent* content, VmValue digestName, const uint8_t* samples);
// The requests "dist_capture_spot_function" and "dist_capture_halftone_transfer": the procedure on
// the operand stack is sampled by a pushed frame (VM_PUSHED), the defaultspot operator not at all.
int distCaptureSpotFunction(VmContext* ctx, DistContent* content);
int distCaptureHalftoneTransfer(VmContext* ctx, DistContent* content);

// --- ICC profiles by description ------------------------------------------------------------------
// A PDF text string as UTF-16 in machine order (a byte-order mark selects UTF-16, else PDFDocEncoding),
// memFree'd by the caller; null when memory runs out.
uint16_t* distTextToUtf16(VmContext* ctx, const uint8_t* bytes, int32_t count, int32_t* length);
// The first profile file of "%profiles%", then of "%ram%/icc_profiles/", whose header has the colour
// space signature ('GRAY', 'RGB ', 'CMYK') and whose description is the wanted text: found 1 and its
// path (cut to size - 1); found 0 when none matches; or the error that ended the search.
int distFindIccProfile(VmContext* ctx, const uint16_t* wanted, int32_t length, uint32_t space, char* path, size_t size,
                       int* found);
int distSearchProfileDevice(VmContext* ctx, const char* device, const char* directory, void* search, int* found);

// --- CIE-based spaces ------------------------------------------------------------------------------
// The request "dist_capture_cie" (the space array, then its family name on top): a pushed frame samples
// the space's decode procedures into a sample dictionary (keys A to G, L, M, N; n inputs then n outputs
// as 32-bit floats) kept by the digest of the array; VM_PUSHED, or an error.
int distCaptureCie(VmContext* ctx, DistContent* content);
// The sample dictionary captured for a space array, or null.
VmDict* distFindCieCapture(VmContext* ctx, DistState* state, VmValue space);
// A component's range at the source and as written (colour values are mapped from one to the other).
struct DistCieRange {
    float sourceMin, sourceMax, writtenMin, writtenMax;
};
// The space array as the value of its colour-space object: [/ICCBased s] from an ICCProfile entry,
// [/CalGray d], [/CalRGB d] or [/Lab d] when the captured samples prove it one, else [/ICCBased s]
// with a profile made from the samples; limitcheck for a space never captured. DEF and DEFG spaces are
// always ICCBased; their callers set the ranges.
int distCieToPdfA(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream,
                  DistCieRange* range);
int distCieToPdfABC(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream,
                    DistCieRange* ranges);
int distCieToPdfDEF(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream);
int distCieToPdfDEFG(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream);
