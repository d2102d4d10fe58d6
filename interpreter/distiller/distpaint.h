// The painting side of a distiller job: content contexts with their
// graphics-state mirror and q/Q stack, the shared ExtGState dictionaries,
// the distiller parameters, the colour-space records with their method
// tables, and the colour records with their operators.
// Procedures take the context first and answer 0 or an interpreter error
// code unless a record or value is their result.
#pragma once

#include <cstdint>

#include "colour.h"
#include "diststate.h"

// --- Colours ------------------------------------------------------------------------------------
inline constexpr int kDistColourSlots = 10;
enum : int { DIST_COLOUR_CURRENT = 0, DIST_COLOUR_FILL = 1, DIST_COLOUR_STROKE = 2 };
enum : int32_t { DIST_COLOUR_NO_SPACE = 0, DIST_COLOUR_WITH_SPACE = 1 };

struct DistColour {
    int32_t kind;            // DIST_COLOUR_NO_SPACE: components written as CMYK
    DistColourSpace* space;  // not owned
    VmValue pattern;         // the pattern instance, or 0 (compared by identity)
    uint16_t components[12];  // 0-2 RGB, 3 gray, 4-7 CMYK inverted, 8 tint inverted; 0xFFFE is 1.0
    uint16_t indexPart[8];    // Indexed: the index at [5]
    uint32_t shortCount;      // CIE-based floats
    float shortFloats[4];
    uint32_t floatCount;  // DeviceN floats, owned
    float* floats;
};

void distInitColour(DistColour* colour);
void distInitCopyColour(VmContext* ctx, DistColour* target, const DistColour* source);
void distCopyColour(VmContext* ctx, const DistColour* source, DistColour* target);
void distClearColourValues(VmContext* ctx, DistColour* colour);
int distColoursEqual(VmContext* ctx, DistState* state, DistColour* a, DistColour* b);
int distColourFromInterp(VmContext* ctx, DistContent* content, DistColour* colour, const ColourRecord* interp);
int distGrayColour(VmContext* ctx, DistContent* content, DistColour* colour, uint16_t gray);
int distRGBColour(VmContext* ctx, DistContent* content, DistColour* colour, uint16_t r, uint16_t g, uint16_t b);
int distCMYKColour(VmContext* ctx, DistContent* content, DistColour* colour, uint16_t c, uint16_t m, uint16_t y,
                   uint16_t k);
int distCaptureColour(VmContext* ctx, DistContent* content, const ColourRecord* interp);
// A new array of the colour's components (an empty one when no record takes the space); an error in the word.
VmValue distColourArray(VmContext* ctx, DistContent* content, const ColourRecord* interp);
int distSetFillColour(VmContext* ctx, DistContent* content, DistColour* colour);
int distSetStrokeColour(VmContext* ctx, DistContent* content, DistColour* colour);
int distWriteColour(VmContext* ctx, DistContent* content, DistColour* colour, int stroke, int32_t previousKind,
                    DistColourSpace* previousSpace, VmValue previousPattern);
int distResetColours(VmContext* ctx, DistContent* content);
int distWriteColourComponents(VmContext* ctx, DistContent* content, const DistColour* colour, int first, int count,
                              int invert);
VmValue distColourComponentArray(VmContext* ctx, const DistColour* colour, int first, int count, int invert);
// Frees the ten colour records of a context (their floats, then the block).
void distFreeContentColours(VmContext* ctx, DistContent* content);

// --- Colour-space records -----------------------------------------------------------------------
struct DistRange {
    float low, high;
};

struct DistColourSpaceOps {
    void (*destroy)(VmContext* ctx, DistColourSpace* space, DistState* state);
    DistColourSpace* (*asBlack)(VmContext* ctx, DistColourSpace* space);
    DistColourSpace* (*asRGB)(DistColourSpace* space);
    DistColourSpace* (*asCMYK)(DistColourSpace* space);
    DistColourSpace* (*asSpotCMYK)(DistColourSpace* space);
    DistColourSpace* (*asSeparation)(DistColourSpace* space);
    DistColourSpace* (*asIndexed)(DistColourSpace* space);
    DistColourSpace* (*asDuotone)(DistColourSpace* space);
    int (*emit)(VmContext* ctx, DistColourSpace* space, DistContent* content);
    int (*coloursEqual)(VmContext* ctx, DistColourSpace* space, const DistColour* a, const DistColour* b);
    int (*writeComponents)(VmContext* ctx, DistColourSpace* space, DistContent* content, const DistColour* colour);
    int (*setColour)(VmContext* ctx, DistColourSpace* space, DistContent* content, const ColourRecord* interp,
                     DistColour* colour);
    VmValue (*colourArray)(VmContext* ctx, DistColourSpace* space, const DistColour* colour);
    int (*baseComponents)(VmContext* ctx, DistColourSpace* space);
    int (*components)(DistColourSpace* space);
    int (*outputRanges)(VmContext* ctx, DistColourSpace* space, DistRange* out);
    int (*inputRanges)(VmContext* ctx, DistColourSpace* space, DistRange* out);
    VmValue (*value)(VmContext* ctx, DistColourSpace* space, DistState* state);
    int (*writeSetSpace)(VmContext* ctx, DistColourSpace* space, DistContent* content, const DistColour* colour,
                         int stroke);
    int (*operatorKind)(DistColourSpace* space, DistContent* content, const DistColour* colour);
};

enum : int {
    DIST_CSKIND_DEVICE,
    DIST_CSKIND_PROFILE,
    DIST_CSKIND_CIE,
    DIST_CSKIND_INDEXED,
    DIST_CSKIND_SEPARATION,
    DIST_CSKIND_SPOT_CMYK,
    DIST_CSKIND_PATTERN,
    DIST_CSKIND_DEVICEN,
    DIST_CSKIND_DUOTONE,
};

// One record per distinct colour space of a job; the family part is a union of the fields each uses.
struct DistColourSpace {
    DistColourSpace* older;
    DistColourSpace* bucketLink;
    const DistColourSpaceOps* ops;
    uint8_t key[16];
    int32_t valid;
    int32_t kind;     // DIST_CSKIND_...
    uint32_t family;  // the family code the record was made for
    DistObject* object;
    VmValue resourceName;  // 0 until made
    DistObject* stream;    // profile, ICC or lookup stream
    DistColourSpace* base;  // Indexed base, Separation and DeviceN alternate, Pattern underlying
    uint32_t count;         // CIE and DeviceN components
    DistRange ranges[4][2];  // CIE: input, output
    VmValue lookup;          // Indexed: counted copy of the lookup string
    uint32_t hival;
    VmValue tint;        // DeviceN: reference name of the tint function
    DistObject* attributes;
    // Duotone DeviceN.
    int32_t expand;
    uint32_t inkCount;
    VmDict* inkIndex;  // ink bytes (as a string key) -> entry index
    VmValue altLookup;  // counted string, or 0
};

// Family-code bits of the builder tables.
enum : uint32_t { DIST_FAMILY_SPOT_CMYK = 0x2104 };

int distFindOrMakeColourSpace(VmContext* ctx, DistContent* content, uint32_t family, const ColourRecord* interp,
                              VmValue space, DistColourSpace** out, VmValue override);
int distFindColourSpace(VmContext* ctx, DistState* state, VmValue space, DistColourSpace** out);
int distColourSpaceForColour(VmContext* ctx, DistContent* content, const ColourRecord* interp, DistColourSpace** out,
                             VmValue override);
DistColourSpace* distNewColourSpace(VmContext* ctx, DistState* state, const uint8_t key[16],
                                    const DistColourSpaceOps* ops, int32_t kind);
DistColourSpace* distFindColourSpaceIf(VmContext* ctx, DistState* state,
                                       int (*predicate)(VmContext*, DistColourSpace*, void*), void* argument);
void distFreeColourSpaces(VmContext* ctx, DistState* state);
// Before a restore that takes global VM back while the document stays open: the records holding
// values made since the save write their objects now and let those values go, and are no longer
// found for new colours. The first write error, or 0.
int distSettleColourSpacesNewerThanSave(VmContext* ctx, DistContent* content);
// Marks the plain and profile-backed records of a device family (1, 3 or 4) invalid.
void distInvalidateDeviceColourSpaces(DistState* state, uint32_t family);
inline void distInvalidateGrayColourSpaces(DistState* state) { distInvalidateDeviceColourSpaces(state, FAM_GRAY); }
// The valid record with the same key, or null.
DistColourSpace* distValidTwin(DistState* state, DistColourSpace* space);
void distColourSpaceKey(VmContext* ctx, VmValue space, VmValue override, uint8_t key[16]);
VmValue distColourSpaceResourceName(VmContext* ctx, DistColourSpace* space, DistContent* content);
int distRegisterColourSpace(VmContext* ctx, DistColourSpace* space, DistContent* content);
// emit, then value; an error code in the word.
VmValue distColourSpaceValue(VmContext* ctx, DistContent* content, DistColourSpace* space);
int distColourSpaceOutputRanges(VmContext* ctx, DistColourSpace* space, DistRange* out);
int distColourSpaceInputRanges(VmContext* ctx, DistColourSpace* space, DistRange* out);
int distColourSpaceBaseComponents(VmContext* ctx, DistColourSpace* space);
int distColourSpaceComponents(DistColourSpace* space);
DistColourSpace* distColourSpaceAsBlack(VmContext* ctx, DistColourSpace* space);
DistColourSpace* distColourSpaceAsRGB(DistColourSpace* space);
DistColourSpace* distColourSpaceAsCMYK(DistColourSpace* space);
DistColourSpace* distColourSpaceAsSeparation(DistColourSpace* space);
DistColourSpace* distColourSpaceAsIndexed(DistColourSpace* space);
// "{ n -(n-b) roll pop ... }\n" into the buffer; its length, or -1 when it does not fit.
int distDuotoneTintProcedure(int n, int b, char* buffer, size_t size);
void distDuotoneExpandOn(DistColourSpace* space);
void distDuotoneExpandOff(DistColourSpace* space);
int distDuotoneAlternateCount(DistColourSpace* space);
int distDuotoneAlternateValues(VmContext* ctx, DistColourSpace* space, const uint8_t* inks, uint8_t* out);
// Attaches the alternate lookup and the ink index of the duotone pair whose base is the DeviceN array.
int distAttachDuotoneLookups(VmContext* ctx, DistColourSpace* space, VmValue deviceN);
int distMakeDeviceNAttributes(VmContext* ctx, DistContent* content, VmValue attributes, DistObject** out);

// --- Functions captured by the page-writing half -----------------------------------------------
// The reference name of the function captured for an object (a space array or a procedure), or VM_NULL.
VmValue distFindCapturedFunction(VmContext* ctx, DistState* state, VmValue object);
// Records a captured function for an object under the object's digest.
int distRegisterCapturedFunction(VmContext* ctx, DistState* state, VmValue object, VmValue refName);
// A FunctionType 0 (sampled, 8 bits) or 4 (calculator text) function object, an identical one reused by its
// digest, registered for the key object when one is given.
struct DistFunctionSpec {
    int32_t type;  // 0 or 4
    const float* domain;
    int32_t domainCount;  // numbers
    const float* range;
    int32_t rangeCount;
    const int32_t* size;  // type 0: samples per input
    int32_t sizeCount;
};
int distMakeFunction(VmContext* ctx, DistContent* content, const DistFunctionSpec* fdesc, const uint8_t* data,
                     size_t length, VmValue key, VmValue* refName);
// The tint transform of a DeviceN space array written as a calculator function and registered for the
// space: 0 when it was, 1 when the procedure is no calculator program or the alternate no device space
// (the space is then written in its alternate), or an error.
int distCaptureTintTransform(VmContext* ctx, DistContent* content, VmValue space);
// The resource name of a pattern instance ("PT%d" on first use), kept by the pattern's identity; an error in
// the word.
VmValue distPatternResourceName(VmContext* ctx, DistState* state, VmValue pattern);
// Whether a pattern instance paints its own colours (PaintType 1).
int distPatternIsColoured(VmContext* ctx, VmValue pattern);
// The dictionary CustomColours of TarvikDict, or VM_EMPTY.
VmValue distCustomColours(VmContext* ctx);

// --- Content contexts ---------------------------------------------------------------------------
enum : uint32_t { DIST_NEWCONTENT_KEEP_RESOURCES = 1, DIST_NEWCONTENT_UNKNOWN = 2, DIST_NEWCONTENT_RENEW = 4 };
enum : int {
    DIST_RES_FONT,
    DIST_RES_XOBJECT,
    DIST_RES_PATTERN,
    DIST_RES_SHADING,
    DIST_RES_EXTGSTATE,
    DIST_RES_COLORSPACE,
    DIST_RES_PROPERTIES,
};

// One level of the mirror stack.
struct DistGStateNode {
    DistGStateNode* next;  // the outer level
    int32_t kind;          // 0 a gsave level, else a base level
    int32_t saveLevel;
    int32_t serial;
    int32_t interpDepth;
    int32_t emittedDepth;
    uint32_t flags;
    DistMirror mirror;
    // The fill and stroke colours in force when its q was written: its Q brings them back.
    DistColour colours[2];
    uint8_t coloursSaved;
    // The matrix as written when its q was written.
    float ctm[6];
    float ctmBase[6];
    float scale;
    float matrix[6];  // the content's device-to-user matrix then
    // The line and text state the page-writing half had written then.
    int32_t writtenCap, writtenJoin, writtenDash, renderModeInForce;
    float writtenFlatness, writtenMiterLimit, writtenLineWidth;
    float writtenLineMatrix[6];
    uint8_t writtenLineKeepsAngles;
    float charSpacing, wordSpacing, leading;
    uint8_t leadingKnown;
};

DistContent* distNewContent(VmContext* ctx, DistState* state, DistContent* parent, uint32_t flags);
// Releases what a context made by distNewContent holds and frees it (the shadow too).
void distFreeContent(VmContext* ctx, DistContent* content);
// Releases what the painting side holds in a context (resources, colours, stack, values), not the record.
void distReleaseContentState(VmContext* ctx, DistContent* content);
int distBeginContent(VmContext* ctx, DistContent* content, int marked);
inline int distBeginContentMarked(VmContext* ctx, DistContent* content) { return distBeginContent(ctx, content, 1); }
int distWriteContentString(VmContext* ctx, DistContent* content, const char* text);
int distContentWriteByte(VmContext* ctx, DistContent* content, uint8_t byte);
int distContentWriteBytes(VmContext* ctx, DistContent* content, const uint8_t* bytes, size_t count);
int distResetResources(VmContext* ctx, DistContent* content);
int distBuildResources(VmContext* ctx, DistContent* content, VmDict** out);
int distPutResources(VmContext* ctx, DistContent* content, VmDict* dict);
int distMergeResources(VmContext* ctx, DistContent* content, VmDict* source, VmDict** target);
int distNewExtGState(VmContext* ctx, DistContent* content, VmDict** dict);
int distEmitGState(VmContext* ctx, DistContent* content, void* owner, int flushClip, int endText);
inline int distEmitGStateNow(VmContext* ctx, DistContent* content, void* owner, int flushClip) {
    return distEmitGState(ctx, content, owner, flushClip, 0);
}
// Writes the concatenation that makes the reader's matrix this device matrix (relative to the
// content's default space) and takes it as the content's user space.
int distSetCTM(VmContext* ctx, DistContent* content, const float* matrix);
// Device space to the content's default space: its user space before any matrix written.
void distDefaultSpace(const DistContent* content, float* out);
// The written matrix back at the default space (a page's content begins again).
void distResetWrittenMatrix(DistContent* content);
// A new array of four reals: the box's corners through the inverse of the device's default matrix and the
// content's base matrix; typecheck in the word when the array is not four numbers.
VmValue distTransformBBox(VmContext* ctx, DistContent* content, VmValue box);
void distSetBaseMatrix(DistContent* content, const float* matrix);
// Frees the threshold cells made for the last halftone.
void distFreeBayerCells(VmContext* ctx, DistContent* content);
int distIsPdf20(DistState* state);
// q/Q nesting.
int distEmitQ(VmContext* ctx, DistContent* content);
int distEmitBigQ(VmContext* ctx, DistContent* content);
int distFlushPendingQ(VmContext* ctx, DistContent* content);
// Writes a Q for every level whose q was written, taking back what each saved; the levels stay
// (their interpreter states do) and owe their q again. The reader is back at the content's base,
// without the clip (DistContent::clipOwed).
int distReopenLevels(VmContext* ctx, DistContent* content);
struct DeviceNode;
// After distReopenLevels (or the Q of a level that held such a clip) the reader has lost the
// interpreter's clip: the layer writes it again before its next mark, in a level of its own.
int distWriteOwedClip(VmContext* ctx, DistContent* content, DeviceNode* node);
// Whether the state written next equals the state below a gsave that owes its q (so it is written
// without one): the extended graphics state, the line state.
int distGStateAsOuter(VmContext* ctx, const DistContent* content);
int distLineStateAsOuter(VmContext* ctx, const DistContent* content);
int distPushGState(VmContext* ctx, DistContent* content, int32_t kind);
int distSyncGState(VmContext* ctx, DistContent* content);
int distEndContentGStates(VmContext* ctx, DistContent* content);
void distSaveMirror(DistContent* content, DistGStateNode* level);
void distRestoreMirror(DistContent* content, const DistGStateNode* level);
void distResetMirror(DistContent* content);
void distCopyMirrorToOwed(DistContent* content);
void distFreeGStateStack(VmContext* ctx, DistContent* content);

// --- Path painting (distpaintpath.cpp) --------------------------------------------------------
struct DeviceNode;
// The device slots of the layers: a path stays pending until its paints are known, marks outside
// the clip are culled, paints combine by the painting table.
int distSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node);
int distSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node);
int distFill(VmContext* ctx, DeviceNode* node);
int distStroke(VmContext* ctx, DeviceNode* node);
int distClip(VmContext* ctx, int kind, DeviceNode* node);
int distSetHalftone(VmContext* ctx, int kind, DeviceNode* node);
int distSetTransfer(VmContext* ctx, DeviceNode* node);
// The pending paint written while its path and shape stay pending.
int distFlushPendingKeep(VmContext* ctx, DistContent* content, DeviceNode* node);
// The DIST_LINE_... flags of the stroke parameters that differ from those written.
uint32_t distLineStateChanges(VmContext* ctx, DistContent* content);
// The extended graphics state, then the changed stroke parameters (a pending stroke written first).
int distSyncLineState(VmContext* ctx, DistContent* content, DeviceNode* node);
// The clip with the pending path: its level's q, then the clip joins the pending paint.
int distClipPath(VmContext* ctx, DistContent* content, DeviceNode* node);
// {function pop} as a sampled PDF function (range [-1 1] for kind 1, undercolour removal),
// anything else null; a change of the slot marks the graphics state changed.
int distCaptureTransfer(VmContext* ctx, DistContent* content, int kind, VmValue procedure, VmValue* slot);
// A one-input function dictionary as a sampled PDF function of 256 samples (kind 1: range [-1 1]);
// null when the dictionary is no such function.
int distSampledFunction(VmContext* ctx, DistContent* content, VmValue function, int kind, VmValue* out);
// The 16 x 16 ordered-dither matrix, and the threshold cell made of it (each row twice, 32 bytes).
void distBayerMatrix(uint8_t out[256]);
void distBayerCell(uint8_t cell[512]);

// --- DSC comments and the Panose table -----------------------------------------------------------
// The "distmark" request: mark, operands, a name on top; "DSC" takes the comment string below it.
int distDscComment(VmContext* ctx, DistState* state);
void distResetDsc(VmContext* ctx, DistState* state);
int distApplyPanoseParams(VmContext* ctx, DistContent* content, VmDict* dict);
// Appends the entry of one database record; a record that does not parse is dropped (0).
int distPanoseParseLine(VmContext* ctx, DistContent* content, const char* record, size_t length);
void distFreePanose(VmContext* ctx, DistContent* content);

// --- Named requests -----------------------------------------------------------------------------------
// 10 handled, 0 not a request of the distiller (undefined in the job), or an error.
int distDeviceCall(VmContext* ctx, DistContent* content, void* node, VmValue name);

// --- The job ticket -------------------------------------------------------------------------------
DistJobTicket* distJobTicketNew(VmContext* ctx);
void distJobTicketFree(VmContext* ctx, DistJobTicket* ticket);
// A page finished (counted from 1): its media from the page device, ranges of equal media.
int distJobTicketPageDevice(VmContext* ctx, DistJobTicket* ticket, int32_t page);
int distJobTicketPageDeviceOf(VmContext* ctx, DistJobTicket* ticket, VmValue pageDevice, int32_t page);
// Closes the current range as a page-range entry; configurationerror under the DOM adapter.
int distJobTicketPage(VmContext* ctx, DistJobTicket* ticket, VmValue pageDevice);
int distWriteJobTicket(VmContext* ctx, DistContent* content, DistJobTicket* ticket, DistObject** out);
// The ticket's file entry into a document dictionary: Fi, one file dictionary of this file
// (CP the interpreter's product, Fi /This), and P, the source's page-range entries each made an
// object and written at once, its dictionaries first.
int jtMakeFileEntry(VmContext* ctx, VmDict* entry, DistContent* content, const DistJobTicket* source);
// Copies the page device's media (five numbers, five switches, three strings) into the ticket;
// VMerror when a string cannot be copied.
int jtCopyPageSettings(VmContext* ctx, DistJobTicket* ticket, VmValue pageDevice);
// Value producers of the ticket's entries: a new value to store, VM_EMPTY to leave the key out,
// or an error code.
VmValue jtBoolValue(VmContext* ctx, VmValue dict, VmValue key);
VmValue jtIntValue(VmContext* ctx, VmValue dict, VmValue key);
VmValue jtRealArrayValue(VmContext* ctx, const float* values, int32_t count);
// The host's value for the key in a one-element array; VM_EMPTY, null and errors as given.
typedef VmValue (*DistJtHostValue)(VmContext* ctx, VmValue key, void* user);
VmValue jtHostArrayValue(VmContext* ctx, DistJtHostValue host, void* user, VmValue key);
// One << /O (name) /D details >> per finishing key of the page device, in order.
VmValue jtFinishingValue(VmContext* ctx, VmValue pageDevice);

// --- Parameters ---------------------------------------------------------------------------------
int distInitDefaultParams(VmContext* ctx, VmDict* dict);
int distSetParams(VmContext* ctx, DistState* state, VmDict* dict, int pageBoundary);
// 0 accepted, 10 not a key of the table (or CoreDistVersion), or an error.
int distApplyParams(VmContext* ctx, DistState* state, VmValue key, VmValue value);
// Makes the default dictionary, keeps it as the stored dictionary and applies it.
int distReapplyParams(VmContext* ctx, DistState* state);
// Frees what the parameters hold (lists, profiles, the stored dictionary).
void distFreeParams(VmContext* ctx, DistState* state);
