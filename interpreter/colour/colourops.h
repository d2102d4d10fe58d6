// The colour operators and the setcolor machinery: colour spaces, colours of
// every family (device, CIE-based, Indexed, Separation, DeviceN, Pattern),
// default colour spaces and the operators that read the current colour back;
// CIE-based colour through colour rendering dictionaries.
#pragma once

#include <cstdint>

#include "colour.h"

// Marks of colourSetDeviceNTints: the tints come from the operand stack, from
// the record's float tints, or the record keeps what it has.
enum : int { DN_FROM_STACK = 0, DN_RECORD_TINTS = 1, DN_KEEP = 2 };

// Every setter answers 0 (done), 2 (steps pushed: the colour is complete when
// they have run) or an error; operands are consumed only on 0 or 2.
// The rendering intent of the current colour management: 3 AbsoluteColorimetric,
// 0 Perceptual, 2 Saturation, 1 otherwise (RelativeColorimetric, or none set).
int colourRenderingIntent(VmContext* ctx);
// A rendering intent name as that code (0 Perceptual, 1 RelativeColorimetric, 2 Saturation,
// 3 AbsoluteColorimetric); -1 for any other value.
int colourIntentCode(VmContext* ctx, VmValue intent);
int colourPushSetcolor(VmContext* ctx, ColourRecord* record, int64_t operandTop, int overprint, int overprintMode);
int colourSetComponents(VmContext* ctx, ColourRecord* record, int64_t operandTop, int overprint, int overprintMode);
int colourSetFromStack(VmContext* ctx, ColourRecord* record, int64_t operandTop, int overprint, int overprintMode);
int colourStoreComponents(VmContext* ctx, ColourRecord* record, const float* values, int overprint, int overprintMode);
int colourSetIndex(VmContext* ctx, ColourRecord* record, int32_t index, int overprint, int overprintMode);
int colourSetTint(VmContext* ctx, ColourRecord* record, float tint, int overprint, int overprintMode);
int colourSetDeviceNTints(VmContext* ctx, ColourRecord* record, int operands, int overprint);
int colourSetPattern(VmContext* ctx, ColourRecord* record);
// The operand position a setter reads from: the current stack depth.
int64_t colourStackTop(VmContext* ctx);

// Sets the current colour space (the space's family known and validated) and
// its initial colour: the common part of setcolorspace and the PDF "cs"/"CS".
int colourSetSpace(VmContext* ctx, VmValue space, int overprint, int overprintMode);

// HSB to RGB in place.
void colourHsbToRgb(float* v);

// --- Pattern instances ------------------------------------------------------------------------
// A pattern dictionary made by makepattern holds its instance in the
// dictionary's cached-object slot; the instance record (type VT_PATTERN)
// starts with this head. makepattern fills it in; the colour operators and
// the devices read it.
struct PatternInstanceHead {
    VmObject h;
    VmValue dict;         // the pattern dictionary (not counted: it holds the instance)
    int32_t patternType;  // 1 tiling, 2 shading
    int32_t paintType;    // tiling: 1 coloured, 2 uncoloured
    ColourRecord* colour; // shading patterns: the shading's own colour, or none
};
// The instance of a pattern dictionary made by makepattern, or none.
PatternInstanceHead* colourPatternInstance(VmValue dict);
// The instance a colour record holds (its pattern value), or none.
const PatternInstanceHead* colourPatternInstanceOf(VmValue pattern);

// --- CIE-based colour -------------------------------------------------------------------------
enum : uint8_t { VT_CIECRD = 23, VT_CIESPACE = 24 };

struct CieRange {
    float min, max;
};
struct CieTable {
    int32_t inputs;   // 3 or 4
    int32_t outputs;
    int32_t firstProc;  // RenderTable: index of T1 in the array
    int32_t dims[4];
    const uint8_t** strings;  // per first dimension (per first two for four inputs)
    VmValue* stringRefs;      // the strings, counted (the table array may change)
    int32_t stringCount;
};
enum : uint32_t {
    CIE_HAS_TABLE = 1,
    CIE_NO_DECODE_DEFG = 2,
    CIE_ABC_IDENTITY = 4,
    CIE_LMN_IDENTITY = 8,
    CIE_NO_DECODE_ABC = 16,
    CIE_NO_DECODE_LMN = 32,
};
struct CieSpace {
    VmObject h;
    int32_t components;
    int32_t family;
    uint32_t flags;
    CieRange rangeDEFG[4];
    VmValue decodeDEFG[4];
    CieRange rangeHIJK[4];
    VmValue decodeABC[3];
    CieRange rangeABC[3];
    float matrixABC[9];
    CieRange rangeLMN[3];
    VmValue decodeLMN[3];
    float matrixLMN[9];
    float white[3];
    float black[3];
    CieTable table;
    VmValue tableArray;  // counted: keeps the strings alive
};
enum : uint32_t {
    CRD_ABC_IDENTITY = 1,
    CRD_LMN_IDENTITY = 2,
    CRD_PQR_IDENTITY = 4,
    CRD_NO_ENCODE_LMN = 8,
    CRD_NO_ENCODE_ABC = 16,
};
struct CieCrd {
    VmObject h;
    uint32_t flags;
    float matrixLMN[9];
    VmValue encodeLMN[3];
    CieRange rangeLMN[3];
    float matrixABC[9];
    VmValue encodeABC[3];
    CieRange rangeABC[3];
    float white[3];
    float black[3];
    float matrixPQR[9];
    float inversePQR[9];
    float lmnInversePQR[9];
    VmValue transformPQR[3];
    CieRange rangePQR[3];
    int32_t hasTable;
    CieTable table;
    VmValue renderTable;  // counted
};

VmValue colourGetCIEDict(VmContext* ctx, VmValue space, int32_t family);
VmValue colourCIEBaseSpace(VmContext* ctx, VmValue space);
int cieCompileSpace(VmContext* ctx, VmValue dict, int32_t family);
// Drops the compiled form of a dictionary written to and compiles it again with the same kind.
int cieRecompileSpace(VmContext* ctx, VmValue dict);
CieSpace* cieSpaceOf(VmValue dict);
CieCrd* cieCrdOf(VmValue dict);
int cieWhitePointsMatch(VmContext* ctx, VmValue space, int32_t family);
int cieSetColour(VmContext* ctx, ColourRecord* extra, ColourRecord* record, const float* values, uint32_t family,
                 VmValue space, int overprint, int overprintMode);
// The same road stopped at XYZ, adapted to D50 and halved: familyValues get
// those three values on the 0..65534 scale. Needs no rendering dictionary.
int cieSetColourXyz(VmContext* ctx, ColourRecord* record, const float* values, VmValue space);
void cieMatrixMultiply(float* out, const float* a, const float* b);

// --- What the distiller's CIE capture asks of the colour code ---------------------------------
// The sampling of one decode procedure into its sample string: n inputs, then n outputs, each a
// 32-bit float in the machine's order.
struct ColourCaptureSampling {
    VmValue procedure;  // not counted (the space holds it); VM_NULL when the space has none
    float min, max, step;
    int32_t inputAt, outputAt;  // byte positions of the next input and output
    int32_t index, count;
    int32_t next;       // the frame's state once the procedure is done
    VmString* samples;  // not counted: the sample dictionary holds it
};
struct ColourCaptureFrame {
    VmDict* samples;  // one sample string a one-letter key
    int32_t state;
    ColourCaptureSampling sampling;
};
// Sets up the sampling of the procedure over range[0] .. range[1] into the string under the key
// and sets the frame's state to 1; undefined when the dictionary holds no sample string there.
int colourCaptureSetup(VmContext* ctx, ColourCaptureFrame* frame, char key, VmValue procedure, const float* range,
                       int32_t next);
// For each channel the identity table of a lut16Type (0 and 65535, big-endian), or with the flag
// clear that of a lut8Type (its 256 entries 0 to 255); 0 or the write error.
int colourWriteIdentityLutTables(VmContext* ctx, VmValue file, int32_t channels, int sixteen);
// out = a . b for 3 x 3 matrices stored by columns: out applies b first, then a.
void colourMatrixMultiply(const float* a, const float* b, float* out);
int cieMatrixInvert(float* out, const float* m);
void cieMatrixApply(float* out, const float* m, const float* v);
void cieMatrixRangeBox(CieRange* out, const float* matrix, const CieRange* box, const CieRange* clip);
void crdPqrArrays(VmContext* ctx, float* ws, float* bs, float* wd, float* bd, const CieSpace* space, const CieCrd* crd);
// Trilinear look-up of a compiled table at 16.16 coordinates; outputs 0..65535.
void crdRenderTableLookup3(const CieTable* t, const int32_t* coords, uint32_t* out);
void crdRenderTableLookup4(const CieTable* t, const int32_t* coords, uint32_t* out);
void cieDestroy(VmContext* ctx, VmObject* o);

// --- Colour-record helpers of the conversion and image devices -----------------------------------
int colourCountComponents(VmContext* ctx, const ColourRecord* record);
// One {minimum, width} pair per component of a CIE-based space handled as its
// device family, or none when every range is [0 1].
int colourRangeTable(VmContext* ctx, const ColourRecord* record, CieRange** table);
int colourNextLayer(VmContext* ctx, const ColourRecord* record, ColourRecord* next);
void colourRecordRelease(VmContext* ctx, ColourRecord* record);

// Operator procedures.
int opSetcolorspace(VmContext* ctx, VmOperator* op);
int opSetdevicecolor(VmContext* ctx, VmOperator* op);
int opSetcolor(VmContext* ctx, VmOperator* op);
int opCurrentgray(VmContext* ctx, VmOperator* op);
int opCurrentrgbcolor(VmContext* ctx, VmOperator* op);
int opCurrentcmykcolor(VmContext* ctx, VmOperator* op);
int opCurrentcolor(VmContext* ctx, VmOperator* op);
int opCurrentcolorspace(VmContext* ctx, VmOperator* op);
int opStdtinttransform(VmContext* ctx, VmOperator* op);
int opResetdefaultspaces(VmContext* ctx, VmOperator* op);
int opSetcolorrendering(VmContext* ctx, VmOperator* op);
int opCurrentcolorrendering(VmContext* ctx, VmOperator* op);
int opCompandadjust(VmContext* ctx, VmOperator* op);

// The @transfer step in report mode: pushes c m y k of an RGB colour through
// the black-generation and undercolour-removal procedures (currentcmykcolor).
int colourPushCmykReport(VmContext* ctx, const uint16_t* rgb);

// The pass-through devices of DOM output ("@domdvpassthrough" under the
// transparency and optional-content filters, "@domdvpassthrough2base", which
// leaves the chain at its first image end, under "@frontcie2base", "@cie2base",
// "@csd2base" and "@ind2base"): the bridge registers them before a DOM job.
struct DeviceDescriptor;
extern const DeviceDescriptor kDevDomPassThrough;
extern const DeviceDescriptor kDevDomPassThrough2Base;
int colourRegisterPassThrough(VmContext* ctx);
// The converter of device-colour images with a Decode array ("@csd2base").
extern const DeviceDescriptor kDevCsd2Base;
// One result of an Indexed lookup procedure as the table's byte: over the
// base's (minimum, span) when it has a range, else over 0 to 1, clamped.
uint8_t colourLookupByte(double value, const CieRange* range);
// "@frontind2base" and "@ind2base": Indexed colour to its base space.
extern const DeviceDescriptor kDevFrontInd2Base;
extern const DeviceDescriptor kDevInd2Base;
