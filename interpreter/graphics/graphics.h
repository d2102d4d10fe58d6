// Interpreter graphics: the graphics state and its save chain, matrices,
// paths, span shapes, scan conversion, stroking, clipping, the path and
// painting operators and the parameter block of device caches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour.h"
#include "devices.h"
#include "vmsubsystems.h"

// --- Path object (type 13) -------------------------------------------------------------------
enum : uint8_t { SEG_CLOSE = 0, SEG_LINE = 1, SEG_CURVE = 2, SEG_END = 3, SEG_GLYPH = 4 };
enum : uint32_t { PATH_RECT = 0x200, PATH_UCACHE = 0x400, PATH_GLYPH = 0x800, PATH_INTRECT = 0x8000 };
enum : uint32_t { PB_FIXED = 1, PB_VALID = 2, PB_PENDING = 4 };

// A slot: room for four device points. Glyph references keep their origin in
// p[0], p[1], two object references and a 64-bit selector in the rest.
struct PathSlot {
    float p[8];
};
struct PathGlyphSlot {
    float x, y;
    VmValue font;
    VmValue second;
    int64_t selector;
};
static_assert(sizeof(PathGlyphSlot) == sizeof(PathSlot), "glyph slots overlay path slots");

struct ShapeObj;
struct PathObj {
    VmObject h;
    uint32_t boundsState;
    int32_t count;
    int32_t capacity;
    float bounds[4];  // x minimum, x maximum, y minimum, y maximum
    uint8_t* kinds;
    PathSlot* slots;
    ShapeObj* shape;
    uint32_t annCount;
    int32_t annCapacity;
    uint32_t* annotations;  // two words per entry
};
inline PathGlyphSlot* pathGlyph(PathObj* p, int i) { return reinterpret_cast<PathGlyphSlot*>(&p->slots[i]); }

// --- Span shape (type 14) --------------------------------------------------------------------
enum : uint32_t { SH_RECT = 0x200, SH_GLYPH = 0x800, SH_ONESPAN = 0x1000, SH_INLINE = 0x2000 };
struct ShapeBand {
    int32_t y;
    int32_t count;  // span words (two per span)
    int32_t* x;
};
struct ShapeObj {
    VmObject h;
    int32_t xmin, xmax, ymin, ymax;
    int32_t rule;  // 0 non-zero, 1 even-odd, 2 stroke, 3 any rule
    ShapeObj* clipLink;  // counted
    int32_t bandCount;   // the terminator included
    ShapeBand* bands;
    int32_t spanWords;
    int32_t* spans;
};

// --- Glyph bitmaps ------------------------------------------------------------------------------
// A glyph record as the painters read it. A plain bitmap holds height rows of
// ((width + 31) >> 3) & ~3 bytes, top row first, pixel i of a row being bit
// i % 8 of byte i / 8. A run-coded one holds dataSize bytes of codes.
struct CachedGlyph {
    uint8_t kind;        // 1 run-length coded, else plain
    int32_t dataOffset;  // from the start of the record to the bitmap
    uint16_t width;
    uint16_t height;
    int16_t offsetX, offsetY;
    uint32_t dataSize;  // bytes at dataOffset (the decoder reads no further)
    int32_t x, y;       // device position of the lower left pixel where the bitmap was made
};
enum : uint8_t { GLYPH_PLAIN = 0, GLYPH_RUNS = 1 };
inline const uint8_t* glyphBits(const CachedGlyph* g) { return reinterpret_cast<const uint8_t*>(g) + g->dataOffset; }
inline uint32_t glyphRowBytes(const CachedGlyph* g) { return ((uint32_t(g->width) + 31) >> 3) & ~3u; }

// One glyph of a fillGlyphs run: it covers rows y - height to y - 1.
struct GlyphPlacement {
    int32_t x;
    int32_t y;
    const CachedGlyph* glyph;
};
// A temporary span shape (no reference; the next call reuses it) of the bounding box
// of the glyphs that have pixels; null when none has.
ShapeObj* glyphRunBBoxShape(VmContext* ctx, const GlyphPlacement* glyphs, int32_t count);

// --- Graphics state ----------------------------------------------------------------------------
enum : uint32_t {
    PF_OVERPRINT = 0x1,
    PF_BLACKOP = 0x2,  // pure black overprints the other process colourants
    PF_STROKEADJUST = 0x4,
    PF_CONFORMAL = 0x8,
    PF_CAPSHIFT = 4,
    PF_CAPMASK = 0x30,
    PF_JOINSHIFT = 6,
    PF_JOINMASK = 0xC0,
    PF_OPMODE = 0x100,
    PF_OPFLAG2 = 0x200,
    PF_COMBINE = 0x200,  // the rasteriser combines writes through the paint modes
    PF_PAINTMODE_SHIFT = 10,
    PF_PAINTMODE_MASK = 0xC00,
};
// The levels a colour takes per colourant name, installed through the device
// chain (not owned by the state that points at it).
struct ColourantLevelTable {
    int32_t count;
    const VmValue* names;
    const uint16_t* levels;
};
enum : uint32_t {
    SF_SCREENOP = 0x1,
    SF_EOCLIP = 0x2,
    SF_CURPOINT = 0x4,
    SF_NOTRANSFER = 0x8,
    SF_OPTRANSFER = 0x10,
    SF_PDF = 0x20,
};
enum : uint32_t { GSK_GSAVE = 0, GSK_BOTTOM = 1, GSK_GLYPH = 2, GSK_SAVE = 3, GSK_DEVICE = 4, GSK_REPLAY1 = 5, GSK_REPLAY2 = 6,
                  GSK_PLAYBACK = 7 };

struct DashBlock {
    int32_t refs;
    int32_t count;
    float offset;
    float lengths[1];  // count of them
};

struct ParamBlock {
    int32_t refs;
    int32_t serial;
    uint32_t mask;
    uint32_t keep;
    int32_t extra;
    VmObject* entries[23];  // followed by extra more
};
// An entry of the parameter block (type 31): size bytes of data.
struct ParamEntry {
    VmObject h;
    int32_t size;
    int32_t spare;
    uint8_t data[8];  // the first of size bytes: reach them through paramEntryBytes
};
// The entry's size bytes (the allocation goes on past the declared eight).
inline uint8_t* paramEntryBytes(ParamEntry* e) { return reinterpret_cast<uint8_t*>(e) + offsetof(ParamEntry, data); }
inline const uint8_t* paramEntryBytes(const ParamEntry* e) {
    return reinterpret_cast<const uint8_t*>(e) + offsetof(ParamEntry, data);
}

// The run of fields that stroke parameters are compared by.
struct GsStrokeParams {
    uint32_t paintFlags;
    float flatness;
    float smoothness;
    float miterLimit;
    float halfWidth;
    VmValue fontInstance;
    int32_t dashSerial;
    int32_t paramSerial;
    float dm[6];  // device matrix
    float invDet;
};

struct GsState {
    int32_t serial;  // negative in clipsave entries
    void* saved;     // GsState or GsClipEntry
    uint32_t nesting;
    VmValue owner;
    uint32_t saveKind;
    uint32_t stateFlags;
    GsStrokeParams sp;
    float padding[2];
    float um[6];  // user matrix
    float cp[2];  // current point (device)
    float start[2];
    PathObj* path;
    PathObj* clip;
    PathObj* gsaveClip;
    DashBlock* dash;
    VmValue font;
    VmValue transfer[4];  // red, green, blue, gray
    VmValue blackGen;
    VmValue ucr;
    VmValue htDict;
    VmValue halftone;
    ColourRecord colour;
    uint8_t processModel;
    uint8_t colourFlags;  // bit 0 a colour was set, bit 1 the image colour cache wants set-up
    uint8_t maskMode;     // bit 0: a luminosity soft mask's content is being painted
    uint8_t spare;
    TransferWhites* whites;
    VmValue intent;
    VmValue colourRendering;
    DeviceNode* chain;
    uint32_t devFlags;
    VmValue pageDevice;
    PageDeviceRecord* pd;
    ParamBlock* params;
    int32_t capture[3];
    uint32_t pageFlags;
    uint32_t pendingClip;
    // Lanes of a band word to which the paint mode applies (0: every lane).
    uint64_t overprintLaneMask;
    const ColourantLevelTable* colourantLevelTable;
};

struct GsClipEntry {
    int32_t serial;
    void* saved;
    uint32_t nesting;
    PathObj* clip;
};

// Gstate object (type 11).
struct GstateObj {
    VmObject h;
    GsState* rec;
    int32_t level;  // the save level the record was made at
    // The context's live objects, so that their device chains go while the job can still close them.
    GstateObj* liveNext;
    GstateObj* livePrev;
};

inline GsState* gsCurrent(VmContext* ctx) { return static_cast<GsState*>(ctx->gstate); }
inline int gsCap(const GsState* s) { return int((s->sp.paintFlags & PF_CAPMASK) >> PF_CAPSHIFT); }
inline int gsJoin(const GsState* s) { return int((s->sp.paintFlags & PF_JOINMASK) >> PF_JOINSHIFT); }

// --- Registration -------------------------------------------------------------------------
// Enters the operators, the PDF content operators and the seams of the graphics,
// colour and device subsystems into the runtime; before vmInitialise.
void gsRegister();
// The function, image and halftone operators; the colour operators; the page
// device operators and output devices (each called once by gsRegister).
void gsRegisterPaintOperators();
void colourRegister();
void pageDeviceRegister();

// --- Graphics state and save chain -------------------------------------------------------------
int gsSave(VmContext* ctx);
int gsRestore(VmContext* ctx);
// Whether grestore would switch the page device (and so finish in steps of its own).
bool gsRestoreSwitchesDevice(VmContext* ctx);
int gsRestoreSaved(VmContext* ctx, int all);
int gsUnwindTo(VmContext* ctx, DeviceNode* node, uint32_t kind);
int gsUnwindToGlyphLevel(VmContext* ctx);
int gsUnwindToEntry(VmContext* ctx, void* entry);
int gsApplySaved(VmContext* ctx, DeviceNode* node, void* unused, int32_t value);
int gsCopy(VmContext* ctx, GsState* src, GsState* dst, int globalCheck, int fresh, int reason, DeviceNode* node);
int gsReleaseRefs(VmContext* ctx, GsState* s);
void gsDestroyChain(VmContext* ctx, GsState* s, int global);
void gsFreeSavedEntry(VmContext* ctx, void* entry);
int gsInitialise(VmContext* ctx, GsState* s);
void gsReleaseAll(VmContext* ctx, GsState* s);
int32_t gsNextSerial();
int32_t gsNextParamSerial();
int32_t gsNextDashSerial();
int gsColourDiffers(VmContext* ctx, const ColourRecord* a, const ColourRecord* b);
GsState* gsNewRecord(VmContext* ctx);
void gsFreeRecord(VmContext* ctx, GsState* s);
inline bool gsIsClipEntry(const void* e) { return *static_cast<const int32_t*>(e) < 0; }
int opGsave(VmContext* ctx, VmOperator* op);
int opGrestore(VmContext* ctx, VmOperator* op);
int opGrestoreall(VmContext* ctx, VmOperator* op);
// Pushes the deferred form of gsave (1), grestore (3), grestoreall (3 with all) or setgstate (9).
int gsPushDeferred(VmContext* ctx, int sysName, int code, int (*action)(VmContext*));

// --- Parameter block ---------------------------------------------------------------------------
ParamBlock* gsNewParamBlock(VmContext* ctx, int extra);
ParamBlock* gsCopyParamBlock(VmContext* ctx, ParamBlock* block, int extra);
int gsUniqueParamBlock(VmContext* ctx, GsState* s, uint32_t mask);
int gsSetParamCache(VmContext* ctx, int index, int size, int propagate);
int gsParamCacheIsIdentity(VmContext* ctx, GsState* s, int index, int keep);
void gsFreeParamBlock(VmContext* ctx, ParamBlock* block);
void gsReleaseParamBlock(VmContext* ctx, ParamBlock* block);
void gsParamBlockNewSerial(VmContext* ctx, ParamBlock* block);
void gsUpdateTransferFlag(VmContext* ctx, GsState* s);
// The transfer procedure of a colorant in a state (the null value when none applies).
VmValue gsTransferOf(VmContext* ctx, const GsState* s, VmValue name, int processIndex);
// The block's slots: the 23 fixed ones and the `extra` ones allocated after
// them, reached from the allocation itself (indexing the declared array past
// its 23 would be undefined).
inline VmObject** gsParamSlots(ParamBlock* b) {
    return reinterpret_cast<VmObject**>(reinterpret_cast<char*>(b) + offsetof(ParamBlock, entries));
}
inline VmObject* const* gsParamSlots(const ParamBlock* b) {
    return reinterpret_cast<VmObject* const*>(reinterpret_cast<const char*>(b) + offsetof(ParamBlock, entries));
}
inline ParamEntry* gsParamEntry(ParamBlock* b, int i) { return reinterpret_cast<ParamEntry*>(gsParamSlots(b)[i]); }

// --- Matrices ----------------------------------------------------------------------------------
void gsMatrixMultiply(float* dst, const float* a, const float* b);
void gsMatrixMultiplyLinear(float* dst, const float* a, const float* b);
int gsMatrixInvert(float* dst, const float* m);
int gsMatrixPreConcatInverse(float* dst, const float* m, const float* s);
int gsMatrixPostConcatInverse(float* dst, const float* m, const float* s);
int gsMatrixTransform(const float* m, float x, float y, float* ox, float* oy);
int gsMatrixDTransform(const float* m, float x, float y, float* ox, float* oy);
int gsMatrixITransform(const float* m, float x, float y, float* ox, float* oy);
int gsMatrixIDTransform(const float* m, float x, float y, float* ox, float* oy);
int gsMatrixTransformBBox(const float* m, float* x0, float* y0, float* x1, float* y1);
void gsMatrixIdentity(float* dst);
int gsMatrixIsIdentity(const float* m);
void gsMatrixSet(float* dst, float a, float b, float c, float d, float tx, float ty);
void gsSetUserMatrix(VmContext* ctx, GsState* s, const float* m);
void gsSetDeviceMatrix(VmContext* ctx, const float* m);
void gsUserMatrixChanged(VmContext* ctx);
void gsDeviceMatrixChanged(VmContext* ctx, GsState* s);
void gsParamsMatrixChanged(GsStrokeParams* p);
void gsTranslateDevice(VmContext* ctx, float dx, float dy);
void gsScaleUser(VmContext* ctx, float sx, float sy);
int gsMatrixStoreArray(VmContext* ctx, VmArray* array, const float* m);
int gsMatrixPrepareArray(VmContext* ctx, VmArray* array);
void gsDefaultMatrix(VmContext* ctx, float* out);

// --- Line and rendering parameters ---------------------------------------------------------------
// A dash whose lengths are refused (negative, not finite, all 0) is a
// rangecheck; with solidWhenRefused (PDF content, where peers stroke such a
// line) the state gets no dash instead.
int gsSetDash(VmContext* ctx, VmValue array, float offset, bool solidWhenRefused = false);
void gsReleaseDash(VmContext* ctx, DashBlock* d);
void gsStrokePadding(VmContext* ctx, GsState* s);
// The same padding into out, the state left as it is.
void gsStrokePaddingOf(const GsState* s, float out[2]);
uint32_t gsDiffStrokeParams(const GsStrokeParams* a, const GsStrokeParams* b, uint32_t mask);
void gsOverprintPrepare(VmContext* ctx, ColourRecord* r, int overprint, int mode);
int gsColourProfileIsDevice(VmContext* ctx, int32_t profile);
int gsPushNumber(VmContext* ctx, float v);
int gsPushUserPoint(VmContext* ctx, float x, float y);

// --- Gstate objects, clip saves, initgraphics ------------------------------------------------
int gsCopyObject(VmContext* ctx);
// The clip alone onto the save chain (clipsave without an operator); VMerror.
int clipSave(VmContext* ctx);
int clipRestore(VmContext* ctx);
// clipRestore that tells the devices from node on of a changed clip (mode 1):
// their answer, 0 when the clip did not change. For devices that clip the
// rows they pass down and must leave the clip as they found it.
int clipRestoreFrom(VmContext* ctx, DeviceNode* node);
// Undoes every clip save of the current graphics-state level and returns to
// the clip the level started with: 1 when the clip changed.
int clipRestoreGsaveClip(VmContext* ctx);
int gsSetgstateStep(VmContext* ctx);
int gsSetgstateApply(VmContext* ctx, DeviceNode* node, VmValue object);
// Gives gstate objects changed under a save level their record from before it.
void gsRestoreGstateObjects(VmContext* ctx, int level);

// "@mask": hands the devices below a masked image as plain images (the image
// preparation inserts it for devices that cannot paint masked images).
extern const DeviceDescriptor kDevMask;
// Whether the image passing through this "@mask" node goes on as the runs of
// each data row its mask row lets through, one mask column a data column.
bool maskPassesRuns(DeviceNode* node);
// The runs mask row `mask` lets through, as that node hands them on: each
// with its first column, its width and the matrix of its row; stops at the
// first answer not 0.
int maskEachRun(DeviceNode* node, const uint8_t* mask, int32_t maskBytes,
                int (*run)(void* user, int32_t col, int32_t count, const float* matrix), void* user);

// --- Path object ---------------------------------------------------------------------------------
PathObj* pathNew(VmContext* ctx, int capacity);
PathSlot* pathAppendSegment(VmContext* ctx, PathObj* p, uint8_t kind);
PathSlot* pathAppendToCurrent(VmContext* ctx, uint8_t kind);
PathObj* pathCurrentForWrite(VmContext* ctx);
int pathSetCurrent(VmContext* ctx, PathObj* p);
PathObj* pathCopy(VmContext* ctx, PathObj* p, int keepShape);
int pathCopyInto(VmContext* ctx, PathObj* src, PathObj** holder, int copyShape);
// Paths held past the restores that may come before their holder lets go of
// them (a restore takes a save's local objects whatever references they
// have). pathGlyphTransient: glyph segment i's font or details may be taken
// (objOutlivesRestores). pathKeepPastRestore: the path itself, counted, or a
// copy whose such segments only mark their glyphs' places (no font, no
// details, selector -1); null on VMerror.
bool pathGlyphTransient(VmContext* ctx, const PathObj* p, int32_t i);
PathObj* pathKeepPastRestore(VmContext* ctx, PathObj* p);
int pathAppendPath(VmContext* ctx, PathObj* dst, PathObj* src);
int pathEqual(PathObj* a, PathObj* b);
int pathTranslate(VmContext* ctx, PathObj* p, float dx, float dy);
VmValue pathNewRect(VmContext* ctx, float x0, float y0, float x1, float y1);
VmValue pathNewTransformedRect(VmContext* ctx, const float* m, float x0, float y0, float x1, float y1);
int pathIsRectangle(PathObj* p);
int pathOutsideBounds(PathObj* p, float x, float y);
// 0 when a coordinate of the path is NaN or infinite.
int pathAllFinite(const PathObj* p);
void pathRetain(PathObj* p);
void pathRelease(VmContext* ctx, PathObj* p);
void pathDropShape(VmContext* ctx, PathObj* p);
int pathGrow(VmContext* ctx, PathObj* p, int needed, int rule);
inline int pathHasSegments(const PathObj* p) { return p->count > 0; }
// The end point of the segment whose last slot is i (a line, a closing line or
// the second slot of a curve).
inline float* pathEnd(PathObj* p, int i) { return &p->slots[i].p[2]; }

// --- Path construction -------------------------------------------------------------------------
int pathMoveTo(VmContext* ctx, float x, float y);
int pathMoveToDevice(VmContext* ctx, float x, float y);
int pathRMoveTo(VmContext* ctx, float dx, float dy);
int pathLineTo(VmContext* ctx, float x, float y);
int pathLineToDevice(VmContext* ctx, float x, float y);
int pathRLineTo(VmContext* ctx, float dx, float dy);
int pathCurveTo(VmContext* ctx, float x1, float y1, float x2, float y2, float x3, float y3);
int pathCurveToDevice(VmContext* ctx, float x1, float y1, float x2, float y2, float x3, float y3);
int pathRCurveTo(VmContext* ctx, float x1, float y1, float x2, float y2, float x3, float y3);
int pathClosePath(VmContext* ctx);
int pathEndSubpath(VmContext* ctx);
int pathArc(VmContext* ctx, float xc, float yc, float r, float a1, float a2, int clockwise);
int pathArcSegment(VmContext* ctx, float xc, float yc, float r, float a, float b);
int pathArcTo(VmContext* ctx, float x1, float y1, float x2, float y2, float r, float* out);
int pathSetBBox(VmContext* ctx, float llx, float lly, float urx, float ury);
int pathRebuildFromShape(VmContext* ctx);
int gsNewPath(VmContext* ctx);

// --- Path utilities ------------------------------------------------------------------------------
// One source row of an image mask as the image operators hand it to a band:
// kind 0 general, 1 axis-aligned (b = c = 0), 2 quarter-turned (a = d = 0).
struct ImageRowRecord {
    uint8_t kind;
    float matrix[6];  // source (u, v) to device (a u + c v + tx, b u + d v + ty)
    int32_t width;    // samples
    int32_t row;      // the row's index v
    const uint8_t* samples;  // one bit each, most significant first, set bits paint
};
// Appends a closed four-point subpath for every run of set samples of the row,
// mapped through the matrix, to the current path; 0 or an error code.
int pathAppendMaskRow(VmContext* ctx, const ImageRowRecord* row, const float* matrix);

void pathComputeBBox(VmContext* ctx, PathObj* p);
int pathAppendQuad(VmContext* ctx, PathObj* p, const float* q);
int pathAppendUserRect(VmContext* ctx, PathObj* p, float x, float y, float w, float h);
int pathAppendRectList(VmContext* ctx, PathObj* p, VmValue operand);
int pathReverse(VmContext* ctx, PathObj* p);
VmValue userPathToPath(VmContext* ctx, VmValue upath, int append);
int numStringDecode(VmValue string, float* out, int count);
int numStringCount(VmValue string);

// --- Span shapes ---------------------------------------------------------------------------------
ShapeObj* shapeAlloc(VmContext* ctx, int bands, int spanWords);
VmValue shapeEmpty(VmContext* ctx);
VmValue shapeRetain(VmContext* ctx, ShapeObj* s);
void shapeComputeBounds(ShapeObj* s);
ShapeObj* shapeCopy(VmContext* ctx, ShapeObj* s);
int shapeEqual(const ShapeObj* a, const ShapeObj* b);
VmValue shapeTranslate(VmContext* ctx, ShapeObj* s, int32_t dx, int32_t dy);
VmValue shapeGrow(VmContext* ctx, ShapeObj* s, int32_t ax, int32_t ay, int force);
VmValue shapeRect(VmContext* ctx, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
VmValue shapeFromRect(VmContext* ctx, float x0, float y0, float x1, float y1);
int shapeBoundsDisjoint(const ShapeObj* a, const ShapeObj* b);
void shapeFreeTemporaries(VmContext* ctx);
void shapeReleaseRef(VmContext* ctx, ShapeObj* s);
inline bool shapeIsEmpty(const ShapeObj* s) { return s->bandCount == 0; }
VmValue shapeIntersect(VmContext* ctx, ShapeObj* a, ShapeObj* b, int useTemporary);
ShapeObj* shapeTemporary(VmContext* ctx);
// A working clip: a shape intersected again and again in place, its result
// taken from the temporary by exchanging buffers (for band walkers).
struct ShapeWork;
int shapeWorkNew(VmContext* ctx, ShapeWork** holder, ShapeObj* shape);
// Intersects the working clip with the shape; the result (no reference: the
// working shape, the other shape or the temporary) is for shapeWorkTake.
VmValue shapeWorkIntersect(VmContext* ctx, ShapeWork* work, ShapeObj* shape);
int shapeWorkTake(VmContext* ctx, ShapeWork* work, ShapeObj* result);
// The working clip's current content (borrowed, valid until the next take).
ShapeObj* shapeWorkShape(ShapeWork* work);
// Turns the working clip into a shape of its own (one reference) and frees the record.
VmValue shapeWorkFinish(VmContext* ctx, ShapeWork* work);
void shapeWorkFree(VmContext* ctx, ShapeWork* work);
int shapeWorkIsEmpty(const ShapeWork* work);
// The row group of the shape whose rows hold y, or null when y lies before the
// first group or at or after the shape's end row.
const ShapeBand* shapeFindRowGroup(const ShapeObj* shape, int32_t y);
inline ShapeObj* shapeOf(VmValue v) { return reinterpret_cast<ShapeObj*>(uintptr_t(v)); }
inline PathObj* pathOf(VmValue v) { return reinterpret_cast<PathObj*>(uintptr_t(v)); }
PathObj* pathFromIntRect(VmContext* ctx, const float* m, int32_t x, int32_t y, int32_t w, int32_t h);
PathObj* pathFromIntRectSnapMatrix(VmContext* ctx, float* m, int32_t x, int32_t y, int32_t w, int32_t h);

// --- Scan conversion -------------------------------------------------------------------------
// The clip of a conversion: a shape, none (the device band), or no clipping at all.
inline ShapeObj* const kScanNoClip = reinterpret_cast<ShapeObj*>(uintptr_t(1));
VmValue shapeFromPathCached(VmContext* ctx, PathObj* p, int rule, ShapeObj* clip, ShapeObj* rowLimit);
VmValue shapeFromPath(VmContext* ctx, PathObj* p, int rule, ShapeObj* clip);
VmValue shapeFromPathOp(VmContext* ctx, PathObj* p, int rule, ShapeObj* clip, ShapeObj* rowLimit);
int pathComputeShape(VmContext* ctx, PathObj* p);
int strokeIsThin(VmContext* ctx);
// The rows of the band being rendered, used when no clip shape is given.
void gsSetDeviceBand(VmContext* ctx, int32_t first, int32_t end);
// No band being rendered: conversions are limited by their clip alone.
void gsClearDeviceBand(VmContext* ctx);
// The rows of the band being rendered: false when none is.
bool gsDeviceBand(VmContext* ctx, int32_t* first, int32_t* end);

// --- Flattening and path clipping ---------------------------------------------------------------
int curveStepCount(const float* curve, float flatness);
VmValue pathClipToBox(VmContext* ctx, PathObj* p, float x0, float x1, float y0, float y1, int clampRows);

// --- Stroking --------------------------------------------------------------------------------
// The outline of the stroke, or null with *error (when given) VMerror or
// limitcheck (a dash that cannot advance, or too many dash pieces).
// With rows (device y from, to, already widened by the stroke's reach) the
// outline is exact within them only: curves wholly above or below them go as
// their control polygons (not with a dash, whose pattern follows the length).
PathObj* strokePathOutline(VmContext* ctx, PathObj* p, int* error = nullptr, const float* rows = nullptr);
VmValue strokeThinLineRect(VmContext* ctx, PathObj* p);

// --- Painting and clipping -----------------------------------------------------------------------
int clipIntersectPath(VmContext* ctx, PathObj* p, int rule);
int clipSetPath(VmContext* ctx, PathObj* p, int rule);
int clipApplyCurrentPath(VmContext* ctx, int rule);
// The shape of the current clip (made and cached when missing); a borrowed pointer or an error code.
VmValue clipCurrentShape(VmContext* ctx);

// --- Colour preparation --------------------------------------------------------------------
int colourPreparePaint(VmContext* ctx, const float* values, int probe, VmValue pattern, ColourRecord* colour);
// Samples the state's transfer, black-generation and undercolour-removal
// tables for samples of the colour's space into the state's parameter block,
// as the image preparation does (without its colour notice): 2 with the
// frame pushed, 0 when the state has no transfer or the tables are there,
// or an error. Painters whose samples bypass the image operators use it
// where the devices below ask for the tables.
int colourSampleTransfers(VmContext* ctx, const ColourRecord* colour);
// The probe result of a redefined setcmykcolor (-2 unknown, -1 no single gray, 0..3 the component, 4 light gray).
int colourCmykProbeResult(VmContext* ctx);

// --- Per-context graphics data ---------------------------------------------------------------
struct GfxGlobals;
GfxGlobals* gfxGlobals(VmContext* ctx);
// Option bits of the context's conversions and colour preparation (the
// interpreter parameters set them; see gfxprivate.h for their meaning).
void gsSetOptions(VmContext* ctx, uint32_t mask, uint32_t value);

// The operator tables (PostScript names by system-name index, and the PDF content operators).
extern const VmOperatorDef kGsPdfOperators[];

// Hooks of later subsystems (none by default):
// - the page-device switch: restoring or setting a state whose chain belongs
//   to another page device runs it, then cont(ctx, node, object) to finish;
//   without it the switch is immediate;
extern int (*gsDeviceSwitch)(VmContext* ctx, GsState* target, int (*cont)(VmContext*, DeviceNode*, VmValue),
                             VmValue object);
// - the PDF reader: the matrix saved at BT while a text object is open (PDF
//   "cm" then applies to it as well), and whether a PDF document is open
//   (page content then relaxes setmiterlimit).
extern float* (*gsPdfTextObjectMatrix)(VmContext* ctx);
extern int (*gsPdfDocumentOpen)(VmContext* ctx);
