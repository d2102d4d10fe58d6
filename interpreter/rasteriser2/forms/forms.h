// Forms and patterns: recorded display lists (a form's or tiling pattern's
// PaintProc painted once into an element table), the two recording devices
// that build them, their replay at a new placement, execform with the form
// cache, makepattern with the pattern cache, and shading records.
//
// Capture seam (devices that take forms or patterns whole, such as the DOM
// device): a device's form slot is called as
//     form(ctx, DlList* list, GsStrokeParams* base, GsStrokeParams* placement, node)
// where `base` is the paint-parameter block the list was recorded under and
// `placement` the one it is to be painted at (their device matrices differ at
// most by a translation; dlRecOffset gives it in whole pixels). The device
// walks list->table->elements[0 .. count) (kinds DLK_..., payloads below),
// and answers 10 when it took the form (nothing more is painted), 0 when the
// list cannot be taken here (execform then records the form again and paints
// it through the chain), or an error. A tiling pattern's list is
// PatternRecord::tiling.list; a shading pattern's data is its ShadingRecord.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colourops.h"
#include "formdlrecord.h"
#include "graphics.h"

// The display-list object type (recorded lists, and later the file-backed lists of "@dlist").
inline constexpr uint8_t VT_DLIST = 21;

// --- Element kinds -------------------------------------------------------------------------
enum DlKind : int32_t {
    DLK_COLOUR = 1,          // DlColour
    DLK_HALFTONE = 2,        // DlHalftone
    DLK_TRANSFER = 3,        // DlTransfer
    DLK_PATH = 4,            // DlPath: setPath
    DLK_SHAPE = 5,           // DlShape: setShape
    DLK_FILL = 6,            // no payload
    DLK_FILLSTATE = 7,       // DlFillState
    DLK_STROKESTATE = 8,     // DlStrokeState
    DLK_STROKE = 9,          // no payload
    DLK_CLIPPATH = 10,       // DlPath: clip by the path
    DLK_CLIPSAVEPATH = 11,   // DlPath: clipsave, then clip by the path
    DLK_CLIPRESTORE = 12,    // value: the number of cliprestores
    DLK_CLIPRECPATH = 13,    // DlPath: clip to the recording clip and the path
    DLK_CLIPSHAPE = 14,      // DlShape: clip by the shape
    DLK_CLIPSAVESHAPE = 15,  // DlShape: clipsave, then clip by the shape
    DLK_GLYPHS = 16,         // DlGlyphs
    DLK_IMAGE = 17,          // DlImage
    DLK_SAVERESTORE = 18,    // value: the saveRestore argument
    DLK_CONTROL = 19,        // DlControl
    DLK_OVERPRINT = 21,      // DlOverprint
    DLK_COLOURCONTROL = 22,  // DlColour or none: control 0x10A0F
    DLK_SHOWGLYPH = 23,      // DlShownGlyph: a glyph offered to a device that draws text
};

struct DlElement {
    int32_t kind;
    int32_t spare;
    union {
        void* payload;
        int64_t value;
    };
};

// Payloads.
struct DlColour {
    ColourRecord colour;  // its space deep-copied into global memory, DeviceN arrays owned
};
struct DlHalftone {
    VmValue halftone, htDict;  // counted
};
struct DlTransfer {
    VmValue transfer[4], blackGen, ucr;  // counted
};
struct DlPath {
    PathObj* path;  // counted
    int32_t rule;
};
struct DlShape {
    ShapeObj* shape;  // counted
};
struct DlFillState {
    int32_t overprint;  // 0 or 1
    uint32_t paintFlags;
    float flatness, smoothness;
};
struct DlStrokeState {
    GsStrokeParams params;
    float dashOffset;
    int32_t dashCount;
    float dash[1];  // dashCount of them
};
// A glyph-mask entry: device x, device y, the cached glyph.
struct DlGlyphEntry {
    int32_t x, y;
    void* glyph;
};
struct DlGlyphs {
    int32_t count;
    DlGlyphEntry entries[1];
};
// A glyph of a show offered to the devices below (their showGlyphs, as the
// show loop offers it). The `fallback` elements that follow paint the glyph's
// outline: a device that takes the glyph (10) skips them, otherwise they
// replay. Walkers of the table that do not draw text play the fallback.
struct DlShownGlyph {
    VmValue font;      // the font dictionary (counted)
    VmValue selector;  // counted
    int32_t code;
    uint32_t rawCode;
    int32_t rawLength;
    int32_t invisible;
    float origin[2];   // device space
    float advance[2];
    float dm[6];       // the device matrix the glyph was shown under
    int32_t fallback;
};
// An image: its record as imageBegin received it (the colour copied), and
// every imageData block in order.
struct DlImageBlock {
    int32_t firstRow, rowCount, rowBytes;
    int32_t maskRow, maskRowBytes;
    uint8_t hasData, hasMask;
    uint8_t* data;  // rowCount x rowBytes data bytes, then the mask row (owned)
};
struct DlImage {
    ImageRecord image;
    ColourRecord colour;  // image.colour points here when the image had a colour
    float decode[64];
    int32_t decodeCount;
    int32_t blockCount, blockCapacity;
    DlImageBlock* blocks;  // each block's data is its own allocation
    uint64_t dataBytes;
};
struct DlControl {
    int32_t code;
    int32_t size;
    void* data;  // the copy after the header, or the caller's pointer when size is 0
};
struct DlOverprint {
    uint16_t fill;  // 0xFFFF: unchanged
    uint16_t mode;
};

// --- The recorded list -------------------------------------------------------------------
enum : uint32_t { DLO_PATTERN = 0x1, DLO_TABLE = 0x2 };
enum : uint32_t {
    DLT_LASTPATH = 0x1,      // the last element is a path or shape a clip may convert
    DLT_COLOURPENDING = 0x2,
    DLT_INSIDE_REF = 0x4,    // every mark lies inside the clip reference
    DLT_INSIDE_CLIP = 0x8,   // ... and inside the clip current when it was recorded
};
enum : uint32_t {
    DLC_GLYPHS = 0x1, DLC_STROKE = 0x2, DLC_IMAGE = 0x4, DLC_CLIP = 0x8, DLC_HALFTONE = 0x10,
    DLC_TRANSFER = 0x20, DLC_OVERPRINT = 0x40, DLC_FONT = 0x80, DLC_BLEND = 0x100, DLC_CONTROL9 = 0x200,
    DLC_CONTROL = 0x400, DLC_CONTROL11 = 0x800,
};
enum : int32_t { DLS_RECORDING = 0, DLS_PASSTHROUGH = 1, DLS_SPILLING = 2 };

struct DlList;
typedef int (*DlFormProc)(VmContext* ctx, void* list, void* base, void* placement, DeviceNode* node);

struct DlClipMark {
    DlClipMark* next;
    uint32_t level;
};

struct DlTable {
    uint32_t flags;
    int32_t pendingColour;
    int32_t capacity;
    int32_t count;
    DlElement* elements;
    PathObj* clipRef;  // counted
    int32_t formId;
    int (*spaceProc)(VmContext* ctx, int change, VmValue space, DeviceNode* node);
    // The shown glyph whose outline fallback is being recorded (index + 1, 0 none),
    // and whether its outline path has come.
    int32_t glyphOpen;
    int32_t glyphPath;
    // An image element is taking rows (between imageBegin and imageEnd).
    int32_t imageOpen;
};

struct DlList {
    VmObject h;  // type VT_DLIST
    uint32_t objFlags;
    DlList* next;           // the context's list of display-list objects
    uint64_t size;          // accounted bytes
    float bbox[4];          // x0, y0, x1, y1 in device space
    PathObj* recClip;       // counted
    int32_t clipMode;
    GsStrokeParams base;
    GsStrokeParams placement;
    uint64_t (*freeContents)(VmContext* ctx, DlList* list);
    int (*replay)(VmContext* ctx, DlList* list, GsStrokeParams* base, GsStrokeParams* placement, DlFormProc formProc,
                  DeviceNode* node);
    void (*markGlyphs)(VmContext* ctx, DlList* list);
    DlClipMark* marks;
    DlTable* table;
    int32_t state;
    uint32_t content;
    DlTable tableStorage;
    FormDisplayListRecord formRecord;  // for devices that capture forms themselves (formdlrecord.h)
};

// Object and elements.
DlList* dlRecNewObject(VmContext* ctx);
// Marks the cached glyphs the list's glyph elements use as held by a display
// list: the glyph cache keeps them until the list's store resets.
void dlRecMarkGlyphs(VmContext* ctx, DlList* list);
// 0 out of memory, 1 room made, 2 room made and a spill started, DL_SPILLED when the list
// was spilled into "@dlist" instead (nothing more is recorded: the call goes to "@dlist");
// another value is the error of a spill that could not start.
inline constexpr int DL_SPILLED = 3;
int dlRecReserve(VmContext* ctx, DlList* list, uint64_t projected, DeviceNode* node, int checkLimits);
void dlRecGrowBBoxPath(VmContext* ctx, DlList* list, PathObj* path);
void dlRecGrowBBoxShape(DlList* list, const ShapeObj* shape);
void dlRecTrackPathInClip(VmContext* ctx, DlList* list, PathObj* path, int rule);
void dlRecTrackShapeInClip(VmContext* ctx, DlList* list, ShapeObj* shape);
int dlClipMarkPush(VmContext* ctx, DlList* list);
int dlClipMarksPop(VmContext* ctx, DlList* list, int all);
int32_t dlRecFormId(const DlList* list);
uint32_t dlRecContentFlags(const DlList* list);
uint64_t dlRecFreeContents(VmContext* ctx, DlList* list);
// The whole-pixel device offset of a placement against the base block (halves away from zero).
void dlRecOffset(const GsStrokeParams* base, const GsStrokeParams* placement, int32_t* dx, int32_t* dy);
// The accounted size of every display-list object of the context.
uint64_t dlRecTotal(VmContext* ctx);
// The graphics state's level word: gsave depth above, clipsave depth below.
uint32_t dlRecLevel(VmContext* ctx);

// Replay.
// What every replay of a list checks before it plays: *play set with the
// whole-pixel offset when it goes on, else the replay's answer (0 when the
// stroke parameters differ, 2 when the recorded clip misses the current one,
// or the form procedure's answer).
int dlReplayCheck(VmContext* ctx, DlList* list, GsStrokeParams* base, GsStrokeParams* placement, DlFormProc formProc,
                  DeviceNode* node, int32_t* dx, int32_t* dy, bool* play);
// The placement's parameters (the font kept) and device matrix into the
// replay's own graphics state, its save marked as a replay's.
void dlReplayPlace(VmContext* ctx, GsState* gs, const GsStrokeParams* placement);
int dlRecReplay(VmContext* ctx, DlList* list, GsStrokeParams* base, GsStrokeParams* placement, DlFormProc formProc,
                DeviceNode* node);
PathObj* dlRecPathForReplay(VmContext* ctx, PathObj* path, int32_t dx, int32_t dy, int copy);
// Plays the whole list at once into the chain below the node (at its own
// placement, under the clip the recording began with), for a spill: 0, or an
// error (a call that would push frames is refused).
int dlRecReplayNow(VmContext* ctx, DlList* list, PathObj* startClip, DeviceNode* node);

// The recording devices ("@formdisplaylist", "@patterndisplaylist").
extern const DeviceDescriptor kDevFormDisplayList;
extern const DeviceDescriptor kDevPatternDisplayList;

// --- Forms ------------------------------------------------------------------------------------
struct FormRecord {
    VmObject h;  // type VT_FORM
    int32_t id;
    float matrix[6];
    VmValue dict;  // not counted: the dictionary owns the record
    float bbox[4];
    int32_t objNum, gen;  // the PDF form XObject whose PaintProc this is, -1 none
};
int opExecform(VmContext* ctx, VmOperator* op);
// The next form serial number of the context (the one execform gives its
// records), for form records made outside execform; 0 when the forms are
// not set up.
int32_t formNextSerial(VmContext* ctx);
int formExecute(VmContext* ctx, FormRecord* form);
void formCacheInit(VmContext* ctx);
void formCacheForget(VmContext* ctx, FormRecord* form);

// --- Patterns -----------------------------------------------------------------------------------
struct ShadingRecord;
struct PatternTiling {
    uint8_t paintType, tilingType, allInside, insideClip, stepIsBox;
    uint8_t spare[3];
    GsStrokeParams params;  // at makepattern time, its matrix the device matrix
    float xstep, ystep;
    float given[6];
    DlList* list;  // counted; none until the PaintProc has run
    float deviceMatrix[6];  // pattern space to device space, before the steps were snapped
};
// The pattern record. The head is the one the colour operators read
// (PatternInstanceHead); the instance dictionary owns the record and is not counted by it.
struct PatternRecord {
    PatternInstanceHead head;  // type VT_PATTERN
    int32_t id;
    float matrix[6];  // relative to the pattern space current at makepattern time
    float bbox[4];    // pattern space, normalised (shadings without BBox: 0 0 -1 -1)
    PathObj* bboxPath;  // counted, device space, or none
    PatternTiling tiling;      // PatternType 1
    ShadingRecord* shading;    // PatternType 2 (owned)
};
int opMakepattern(VmContext* ctx, VmOperator* op);
// Makes the instance of a pattern dictionary: pushes frames that store it (one reference) at *out.
// The matrix may be VM_EMPTY (identity).
int patternMakeInstance(VmContext* ctx, VmValue dict, VmValue matrix, VmValue* out);
void patternCacheInit(VmContext* ctx);
void patternCacheForget(VmContext* ctx, PatternRecord* pattern);
PatternRecord* patternOf(VmValue instance);

// --- Shadings ---------------------------------------------------------------------------------
struct FuncRecord;
struct ShadingRecord {
    uint8_t type;  // 1 to 7
    uint8_t antiAlias;
    uint8_t background;  // 0 none, 1 set, 2 being set
    uint8_t spare;
    int32_t components;
    float deviceMatrix[6];
    int32_t functionCount;
    VmValue functions[32];  // the function dictionaries or streams (counted; their records in the cached slots)
    ColourRecord colour;      // the space deep-copied into global memory
    ColourRecord backgroundColour;
    float componentRange[64];  // (minimum, span) per component
    float* outputRange;        // (minimum, span) per colour component, owned
    // Type 1
    float domain[4];  // x0, x-span, y0, y-span; types 2 and 3: t0, t-span
    float matrix[6];
    // Types 2 and 3
    uint8_t extend[2];
    float coords[6];
    // Types 4 to 7
    VmValue fileSource;  // counted
    uint8_t* bytes;      // a copy of a string source, owned
    float* numbers;      // the numbers of an array source, owned
    int64_t dataLength;  // string bytes or array numbers
    int32_t bitsPerCoordinate, bitsPerComponent, bitsPerFlag, verticesPerRow;
    float* decode;  // (minimum, span) pairs: x, y, then one pair a colour value, owned
    int32_t decodeCount;
    // The box of every point of the vertex data (shading space), found as the record is read.
    float dataBounds[4];
    int32_t hasDataBounds;
    // The entries of an Indexed lookup procedure, as a lookup string holds
    // them (owned); lookupBytes stays 0 until every entry is in.
    uint8_t* lookupTable;
    int32_t lookupBytes;
};
// Reads a Shading dictionary into a new record; on failure errorinfo names the key.
int shadingRead(VmContext* ctx, VmValue shading, const float* instanceMatrix, ShadingRecord** out);
void shadingFree(VmContext* ctx, ShadingRecord* s);
// Whether every triangle of a free-form mesh (type 4) held as numbers or
// bytes is complete; true for other types and for file sources. Painting
// refuses an open one as it meets it; shfill checks first.
bool shadingTrianglesClose(const ShadingRecord* s);

// --- Registration -------------------------------------------------------------------------------
// The operators, destructors, devices and the form hook; before vmInitialise, once per process.
void formsRegister();
