// Compiled CIE stages: the decode procedures of a CIE-based space and the
// procedures of a colour rendering dictionary, sampled on a fixed grid, are
// recognised as exact formulas (identity, the three Lab decodes) or kept as
// sampled tables; identity stages are dropped. The row converter then takes
// samples to XYZ, or on to device colour, without running PostScript.
#pragma once

#include <cstdint>

#include "colourops.h"

inline constexpr int kCieCurveSamples = 256;

enum CieCurveKind : int32_t {
    CIE_CURVE_IDENTITY = 0,
    CIE_CURVE_LAB_L = 1,  // (x + 16) / 116
    CIE_CURVE_LAB_A = 2,  // x / 500
    CIE_CURVE_LAB_B = 3,  // x / 200
    CIE_CURVE_TABLE = 4,  // linear interpolation over the samples
};

struct CieCurve {
    int32_t kind;
    int32_t dataOffset;  // from the stage record, so the block may move
    int32_t dataSize;
    float min, max;  // the input range
};

// One stage in one block: the record, then the curves' data.
struct CieStage {
    int32_t components;  // 3, or 4 for a DEFG stage
    int32_t matrixIdentity;
    float matrix[9];  // PostScript order: outputs (a u + d v + g w, b u + e v + h w, c u + f v + i w)
    float second[9];
    int32_t inputsInRange;
    int32_t order;  // CieStageOrder
    CieCurve curves[4];
};

// Where a stage's matrices stand: the decode stages apply theirs after the
// curves, the rendering stages before them (TransformPQR also maps back
// through the second matrix after its curves).
enum CieStageOrder : int32_t { CIE_CURVES_FIRST = 0, CIE_MATRIX_FIRST = 1, CIE_MATRIX_BOTH_SIDES = 2 };

// Where sample k of a curve over [lo, hi] is taken: samples 1 to n - 2 cover
// the range, 0 and n - 1 repeat its ends.
float cieSamplePosition(float lo, float hi, int k);

// What a stage is compiled from: per component kCieCurveSamples values taken at
// cieSamplePosition over ranges[i] (a component with no procedure passes its
// positions), the stage's matrix (null: identity) and whether the inputs are
// known to lie within the ranges.
struct CieStageSource {
    int components;
    const float* samples;  // components x kCieCurveSamples
    const CieRange* ranges;
    const float* matrix;
    bool inputsInRange;
    bool mayPassThrough;
    int32_t order;        // CieStageOrder
    const float* second;  // CIE_MATRIX_BOTH_SIDES: the matrix after the curves
};
// Builds the stage block into *block (memAlloc'd; *size its bytes), or leaves
// both empty when the stage is the identity and may pass through. More than
// 4 components is rangecheck, no memory VMerror.
int cieCompileCurves(VmContext* ctx, const CieStageSource* src, uint8_t** block, int32_t* size);
// True when bytes from outside (the warp cache) are a stage record of the
// given component count that reads nothing beyond them, or the empty record.
bool cieStageBytesValid(const uint8_t* bytes, int32_t size, int components);
// The kind a curve's samples were recognised as (for tests and the README).
int32_t cieCurveKind(const CieStage* stage, int component);
// The curve of a stage at x (x is not clamped here).
float cieEvaluateCurve(const CieStage* stage, int component, float x);

// Converted colours of one image, keyed by the packed source components:
// 16 buckets, least recently used entry reused when full.
struct CieColourCache;
CieColourCache* cieCacheNew(VmContext* ctx, int32_t capacity);
void cieCacheFree(VmContext* ctx, CieColourCache* cache);
// 8-bit keys c0<<24 | c1<<16 | c2<<8 | c3, 16-bit keys c0<<48 | c1<<32 | c2<<16 | c3.
// A hit moves to the front of the recency list unless `reorder` is false
// (rows converted on several image workers at once only read the cache).
bool cieCacheFind(CieColourCache* cache, uint64_t key, bool wide, uint64_t* value, bool reorder = true);
void cieCacheInsert(CieColourCache* cache, uint64_t key, bool wide, uint64_t value);
int32_t cieCacheCount(const CieColourCache* cache);

// The CIEBasedA table (slot 2): the whole conversion of the one component,
// through the space and on to XYZ or through the rendering dictionary, kept
// as kCieATableCount values per output, fractions of full output. Entry i
// holds the colour at clamp(base + i x step) within RangeA; the block is one
// header and the columns after it, found by their offsets so it may move.
inline constexpr int kCieATableCount = kCieCurveSamples + 2;
// Which converter sampled a table: the two fill the slot with different
// colours (XYZ, or device colour), and one graphics state can meet both.
enum : int32_t { CIE_A_DEVICE = 1, CIE_A_XYZ = 2 };
struct CieATable {
    float base;     // the position of entry 0: RangeA minimum minus one step
    float step;     // device colour: RangeA width / 256; XYZ: width / 255
    int32_t count;  // kCieATableCount
    int32_t columns[4];  // offsets of the outputs' columns from the header; 0: none
    int32_t maker;       // CIE_A_DEVICE or CIE_A_XYZ
    int32_t spare[4];    // the header is 48 bytes
};
static_assert(sizeof(CieATable) == 48);
int32_t cieATableSize(int outputs);
// Fills the header of a zeroed block of cieATableSize(outputs) bytes.
void cieATableInit(CieATable* table, CieRange rangeA, int outputs, int32_t maker);
// Where entry i is sampled: within RangeA, so entries 0 and 1 both hold the minimum.
float cieATablePosition(const CieATable* table, CieRange rangeA, int i);
float* cieATableColumn(CieATable* table, int output);
const float* cieATableColumn(const CieATable* table, int output);
// True when the bytes are a table of that maker and output count.
bool cieATableValid(const uint8_t* bytes, int32_t size, int32_t maker, int outputs);

// The stages of one space as the row converter reads them. A missing def,
// abc or lmn stage is skipped (abc and lmn: identity).
struct CieXyzStages {
    const CieStage* def;
    const CieTable* table;  // the DEF(G) table, with def
    CieRange rangeHIJK[4];
    CieRange rangeABC[3];  // where table outputs land
    const CieStage* abc;
    const CieStage* lmn;
    // The device converters scale the DEF(G) table's first coordinate by
    // 65535, the others by 65536 (16.16 fixed point).
    bool firstCoordinateShort;
    float white[3];
    bool absolute;  // AbsoluteColorimetric: no adaptation to D50
    // Set: the samples go on through the rendering dictionary to device
    // colour instead of stopping at XYZ (which is then not adapted: the
    // rendering's TransformPQR does that).
    const struct CieDeviceStages* device;
    // CIEBasedA: the table instead of the stages, and RangeA, over which
    // samples without a Decode spread.
    const CieATable* tableA;
    CieRange rangeA;
};

// The rendering stages of a colour rendering dictionary after XYZ: each
// missing stage passes its values through.
struct CieDeviceStages {
    const CieStage* pqr;  // MatrixPQR, TransformPQR, inverse MatrixPQR; none when the white and black points match
    const CieStage* lmn;  // the rendering MatrixLMN, then EncodeLMN
    const CieStage* abc;  // the rendering MatrixABC, then EncodeABC
    const CieTable* table;      // the RenderTable, or none
    const uint8_t* tableProcs;  // with a table: 256 bytes per output, its procedures sampled
    int outputs;                // 3, or the table's 4
    CieRange rangeLMN[3];       // the rendering dictionary's
    CieRange rangeABC[3];
};

struct CieRowRequest {
    const uint8_t* source;
    uint8_t* destination;    // none: only fill the cache
    const CieRange* decode;  // (minimum, span) per component, or none
    int inputBits;           // 8 or 16 (also 1 for CIEBasedA)
    int outputBits;          // 8 or 16
    int inputComponents;     // 1 (A), 3 or 4
    int32_t width;
    const CieXyzStages* stages;
    CieColourCache* cache;  // filled by the palette pass (no destination), read by the rows
    bool sharedCache = false;  // rows on image workers: the cache is read, its order kept
};
// Converts width samples to halved XYZ, 3 components a sample, or with
// device stages to device colour, their outputs a sample. Answers 0, or
// rangecheck for bits or components it does not take.
int cieConvertRow(const CieRowRequest* request);
// CIEBasedA samples (1, 8 or 16 bits) through stages->tableA to its outputs
// (3 or 4) at 8 or 16 bits: between the two entries around each value,
// truncated. Answers 0, or rangecheck for bits it does not take.
int cieConvertSamplesA(const CieRowRequest* request);
// The row converter of "@cie2xyz" for CIEBasedA: the same sample converters.
inline int cieConvertRowA(const CieRowRequest* request) { return cieConvertSamplesA(request); }
// XYZ from the space's white point to D50 (Bradford).
void cieAdaptToD50(const float* white, float* xyz);
// One colour (three values, four for a DEFG stage; decoded: the image's Decode
// was applied) to XYZ before halving.
void cieXyzOf(const CieXyzStages* stages, const float* in, bool decoded, float* xyz);
// One XYZ colour through the rendering stages to device values of `bits`
// (8 or 16), device->outputs of them.
void cieDeviceOf(const CieDeviceStages* device, const float* xyz, int bits, uint32_t* out);
// One RenderTable output r (16 bits) through its sampled output procedure
// (256 bytes) to `bits` (8 or 16).
uint32_t cieRenderTableOutput(const uint8_t* procTable, uint32_t r, int bits);

// "@frontcie2xyz" and "@cie2xyz": CIE-based colour to XYZ;
// "@frontcie2base" and "@cie2base": on through the colour rendering
// dictionary to DeviceRGB, or DeviceCMYK for a RenderTable of 4 outputs.
struct DeviceDescriptor;
extern const DeviceDescriptor kDevFrontCie2Xyz;
extern const DeviceDescriptor kDevCie2Xyz;
extern const DeviceDescriptor kDevFrontCie2Base;
extern const DeviceDescriptor kDevCie2Base;
