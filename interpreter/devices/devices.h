// The device chain: descriptors (named tables of 26 procedures), the nodes
// that hold installed devices, the chain that hangs off the graphics state,
// the image record the chain sees, and the entry points and forwarders
// through which every painting and control call travels to the first device
// that takes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmtypes.h"

struct PathObj;
struct ShapeObj;
struct ColourRecord;
struct GsState;
struct DeviceNode;
struct VmImageRequest;

// --- Static flags of a descriptor, copied into its node ------------------------------------
enum : uint32_t {
    DEV_RASTER = 0x1,
    DEV_PAGE = 0x2,
    DEV_BASE = 0x10,
    DEV_PATTERNS = 0x20,
    DEV_UNCOLOURED = 0x40,
    DEV_GLYPHPATHS = 0x80,
    DEV_GLYPHCACHE = 0x100,
    DEV_HIGHLEVEL = 0x400,
    DEV_IMAGEMERGE = 0x800,
    DEV_OBJECT_DATA = 0x1000,
    DEV_CLIP_TEST = 0x2000,
    DEV_TEXT_RUNS = 0x4000,  // takes shows whole, then their glyphs as text masks
    DEV_IMAGE_SINK = 0x8000,
    DEV_OWN_CLIPS = 0x10000,  // the chain keeps non-rectangular clip paths itself
    DEV_NULL = 0x20000,
    DEV_NEUTRALISED = 0x40000,
    DEV_INTERCEPTS = 0x100000,
    DEV_PATTERN_REMOVED = 0x200000,
    DEV_WANTS_INTERP = 0x400000,
    DEV_NO_MASKED_IMAGES = 0x800000,
    DEV_DISPLAY_LIST = 0x1000000,
    DEV_TEXT_RUNS_THROUGH = 0x2000000,  // hands text runs to the device below (a filter of marks)
    DEV_TRANSPARENCY_FRONT = 0x4000000,
    DEV_DEPTH_AWARE = 0x10000000,
    DEV_SAVE_NOTICES = 0x20000000,
    DEV_KEEP_FROM_OLD_HEAD = 0x40000000,
    DEV_SHOW_REQUESTS = 0x80000000,  // takes the strings of painting shows whole, a document's too
};
// Bits a device pushed above others takes over from the chain.
inline constexpr uint32_t kDevInheritMask = 0xF91A2FCFu;

// --- Run-time state word of a node's descriptor copy --------------------------------------
enum : uint32_t {
    DEVS_DEEP = 0x1,
    DEVS_BYPASSED = 0x2,
    DEVS_NO_COLOUR = 0x4,
    DEVS_NO_SPACE = 0x8,
    // Set by the band walk on the node it begins a band's play at, while its
    // beginPage goes down (any other beginPage there is the chain's own).
    DEVS_BAND_BEGIN = 0x10,
};

// A run of glyphs offered to a device as text.
struct GlyphRun {
    VmValue glyphs;
    float charAdjust[2];
    int32_t charCode;
    float glyphAdjust[2];
    int64_t pass[2];
};

// The image record (an image, or the colour of a blend or pattern) as the
// chain sees it. The image operators fill the first part; rows travel in the
// row fields; the last part is the chain's own.
struct ImageRecord {
    uint8_t kind;            // 0 image mask, 1 sampled image, 2 sampled image with a mask
    uint8_t orientation;     // 1, 2 axis-parallel (2: axes exchanged)
    uint8_t interpolate[2];
    const uint8_t* lookup;   // palette of index samples, or none
    const float* decode;     // Decode pairs when not the default, or none
    int32_t bitsPerComponent;
    int32_t prerotationHandled;
    float matrix[6];         // image space to device space
    int32_t width[2];
    int32_t rows[2];
    ColourRecord* colour;
    int32_t downsampleDecided, firstDownsampled, secondDownsampled;
    // One block of rows of the first source.
    const uint8_t* data;
    int32_t rowBytes;
    int32_t firstRow;
    int32_t rowCount;
    // The mask row of this delivery (kind 2), or none.
    const uint8_t* maskData;
    int32_t maskRowBytes;
    int32_t maskRow;
    int32_t components;      // per pixel of the data rows
    uint8_t paintsNothing;   // set before imageBegin: rows are then not delivered
    uint8_t hasData;         // a data row is in this delivery
    uint8_t hasMask;         // a mask row is in this delivery
    uint8_t declined;        // set by a converter when no device below took the image
    uint8_t maskNotice;      // the image operator sent its mask notice (control 0x10803) before the begin
    uint8_t rowOutside;      // the data row cannot reach the clip: its samples are zeros, not the image's
    uint8_t maskOutside;     // the mask row cannot reach the clip: it is zeros, not the image's
    // The stored image a display list plays (its rows the same at every
    // playback, one row a delivery, firstRow its index), or 0.
    uint64_t replayKey;
    PathObj* outline;        // the image's unit square in device space
    VmValue intent;          // the rendering intent of the image
    const int32_t* colourKey;       // ImageType 4: one value per component, or none
    const int32_t* colourKeyRange;  // the ranges, or none for single values
    // Kept by the chain.
    int32_t workerIndex;
    int32_t handoff;
    void* owner;
    DeviceNode* receiver;
    int32_t sequence;
    DeviceNode* sink;        // the image sink whose queue orders the blocks of a handed-off record
    // A writer's hint for re-encoding the samples: a system-name index, or 0.
    int32_t preferredFilter;
};

// The rows of an image just begun, which their producer can make again in
// order whenever they are wanted: a device that would store them (a page
// display list) may keep the producer instead and take the rows from it at
// each playback, the same bytes the producer would have delivered.
struct ImageRowSource {
    void* work;  // the producer's, the taker's to release once taken
    // A cursor over the rows from the first (null when memory is short).
    void* (*open)(VmContext* ctx, void* work);
    // Row y's data (null: not wanted) and its mask row (null: not wanted);
    // y never goes back before the last row made, and a row's data is asked once.
    int (*row)(VmContext* ctx, void* cursor, int32_t y, uint8_t* data, uint8_t* mask);
    void (*close)(VmContext* ctx, void* cursor);
    void (*release)(VmContext* ctx, void* work);
    DeviceNode* taker;  // set by the offer: the node the rows would go to
};
// Offered by control 0x14030 to the node that takes the image's rows from
// `node` (the first with an image-data procedure), before any row: 10 when
// it took the source (it owns the work, and the producer sends no rows, only
// the image's end), 0 when the rows are to be sent as usual.
inline constexpr int DEV_IMAGE_ROW_SOURCE = 0x14030;
int devOfferImageRows(VmContext* ctx, ImageRowSource* source, DeviceNode* node);

// --- Descriptor -------------------------------------------------------------------------
// Every procedure takes the context first and the node it is called through
// last; it answers 0, 2 (frames pushed), 10 (not taken) or an error code.
struct DeviceDescriptor {
    const char* name;
    uint32_t flags;
    uint32_t state;
    int (*setColour)(VmContext* ctx, int change, DeviceNode* node);
    int (*setOverprint)(VmContext* ctx, int change, DeviceNode* node);
    int (*setHalftone)(VmContext* ctx, int change, DeviceNode* node);
    int (*setTransfer)(VmContext* ctx, int change, DeviceNode* node);
    int (*setPath)(VmContext* ctx, PathObj* path, int rule, DeviceNode* node);
    int (*setShape)(VmContext* ctx, ShapeObj* shape, DeviceNode* node);
    int (*fill)(VmContext* ctx, DeviceNode* node);
    int (*stroke)(VmContext* ctx, DeviceNode* node);
    int (*clip)(VmContext* ctx, int mode, DeviceNode* node);
    int (*glyphMasks)(VmContext* ctx, const void* glyphs, int count, DeviceNode* node);
    int (*imageBegin)(VmContext* ctx, ImageRecord* image, DeviceNode* node);
    int (*imageEnd)(VmContext* ctx, DeviceNode* node);
    int (*imageData)(VmContext* ctx, ImageRecord* image, DeviceNode* node);
    int (*open)(VmContext* ctx, DeviceNode* node);
    int (*close)(VmContext* ctx, DeviceNode* node);
    int (*beginPage)(VmContext* ctx, DeviceNode* node);
    int (*setFont)(VmContext* ctx, int change, DeviceNode* node);
    int (*showGlyphs)(VmContext* ctx, GlyphRun* run, DeviceNode* node);
    int (*form)(VmContext* ctx, void* form, void* matrix, void* box, DeviceNode* node);
    int (*setColourSpace)(VmContext* ctx, int change, VmValue space, DeviceNode* node);
    int (*linearBlend)(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                       const void* geometry, int bits, DeviceNode* node);
    int (*radialBlend)(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                       const void* geometry, int a, int b, int64_t c, DeviceNode* node);
    int (*control)(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);
    int (*saveRestore)(VmContext* ctx, int code, DeviceNode* node);
    int (*flush)(VmContext* ctx, int code, DeviceNode* node);
    int (*copyState)(VmContext* ctx, int code, DeviceNode* source, DeviceNode* node);
};

// --- Node -------------------------------------------------------------------------------
struct DeviceNode {
    int32_t refs;
    uint32_t flags;
    DeviceDescriptor* desc;  // the node's own copy (with its own name string)
    void* priv;              // the device's data (an object reference with DEV_OBJECT_DATA)
    void* overrides;         // operator overrides, or none
    DeviceNode* next;
    uint32_t converterMark;  // bit 0: one of the colour converters
    uint32_t imageSequence;
    void* pendingImages;
};

// --- Page device record ---------------------------------------------------------------
// The parameters of the page device a chain renders for (owned by the page
// device; the graphics state points at it without counting).
enum : uint32_t {
    PD_NO_BASE_MATRIX = 0x2000,
    PD_GRAY_AS_CMYK = 0x4000,
    PD_RUNNING = 0x4000000,
    PD_OWN_SPOTS = 0x80000000,
};
struct PageMedium;
struct PageDeviceRecord {
    VmObject h;  // attached to its page device dictionary (type VT_OUTDEVICE), which holds it
    uint32_t flags;
    uint32_t flags2;
    uint32_t identity;
    float xres, yres;
    int32_t runningState;
    uint8_t overprintFlags;  // bit 2: overprint mode allowed
    uint8_t colourModel;     // 1 RGB, 2 gray, other CMYK
    uint8_t processModel;    // process-model bits of the graphics states of this device
    const VmValue* separations;      // colorant names, ending with 0, or none
    const VmValue* separationOrder;  // the same
    float baseMatrix[6];
    float defaultMatrix[6];
    PathObj* defaultClip;    // not counted
    PathObj* pagePath[2];    // erase paths, not counted
    float fillAdjust;
    VmValue defaultSpace[3];           // DeviceGray, DeviceRGB, DeviceCMYK defaults, or 0
    uint32_t defaultSpaceFamily[3];
    // The page-device parameters in decoded form (pagedevice.h).
    uint32_t pageFlags;      // PDF_... bits of the page-device parameters
    uint32_t deviceLimits;   // 0x2: page sizes above 14400 points go to PageSize policy 3
    int32_t deviceSerial;
    int32_t pageSizePolicy;
    int32_t mediaPosition;   // 0x80000000: none
    float pageSize[2];       // in use, points
    float requestedSize[2];
    int32_t pageRect[4];     // x0, x1, y0, y1 in device pixels
    int32_t imageableRect[4];
    char* mediaColor;        // own copies, or none
    char* mediaType;
    char* mediaClass;
    float mediaWeight;
    uint8_t insertSheet;
    int8_t leadingEdge;      // -1 none
    uint8_t orientation;
    uint8_t orientationOffset;
    int32_t mediaCount;
    PageMedium* media;
    float writeWhite;
    int32_t maxSeparations;
    float screenFrequency, cellSize, htThreshold;
    float pageOffset[2], margins[2], imageShift[2];
    uint8_t separationModels, compositeModels, chosenModel, blendModel;
    uint8_t blendFixed;  // the device set the blend model: it does not follow the chosen model
    int32_t pageCount, hwPageCount;
    int32_t granularity[2];
    int32_t bandMultiple;
    float installMatrix[6];
    float deviceScale[6];
    // The page's turn (and fit to its medium) in points, before the device
    // scale: part of the default matrix, not of the states' base matrix.
    float baseTransform[6];
    int32_t copies;
    PathObj* imageablePath;  // counted
    PathObj* pageClipPath;   // counted
    VmValue* ownedNames;     // the colorant lists' storage (separations, then separationOrder)
    float imagingBBox[4];
    uint8_t hasImagingBBox;
    // Signature (imposition) mode: the matrices of the page positions on the
    // sheet (owned, cleared in every copy) and the current position.
    int32_t signatureCount;
    int32_t signaturePosition;
    float (*signatureMatrices)[6];
    float signaturePage[2];  // PageSize: the area of each position
    // Blends rendered at a reference resolution below the render resolution
    // (anti-aliased separations): that resolution and the divisor of their
    // step counts; 0 when blends step at the render resolution.
    float blendReference;
    float blendDivisor;
    // The supersample factor of a page rendered at f times its output
    // resolution and reduced (antialiased, filebandseparationaa); 0 otherwise.
    int32_t antiAliasFactor;
    // The OutputAttributes entry OutputType matched (flag PDF_OUTPUT_TYPE); -1 none.
    int32_t outputAttribute;
    // The transparency tile grid's row height in pixels, 0 until a grid is sized.
    int32_t transparencyTileHeight;
};

// --- Lookup, registry and chain queries --------------------------------------------------
const DeviceDescriptor* devFindDescriptor(VmContext* ctx, const char* name);
int devIsNamed(VmContext* ctx, const DeviceDescriptor* desc, const char* name);
int devRegisterDescriptor(VmContext* ctx, const char* name, const DeviceDescriptor* desc);
void devUnregister(VmContext* ctx, const char* name);
void devFreeRegistry(VmContext* ctx);
// Adds a descriptor to the built-in table (before vmInitialise; later subsystems add theirs).
void devAddBuiltin(const DeviceDescriptor* desc);
const DeviceDescriptor* devBuiltin(const char* name);
extern const DeviceDescriptor kDevNull;
extern const DeviceDescriptor kDevNullFilter;
extern const DeviceDescriptor kDevBad;
// "@reducecolourto8": 16-bit image samples to 8 bits for the devices below.
extern const DeviceDescriptor kDevReduceTo8;
// "@imgprerotate": a quarter-turned image as band images whose rows run along x.
extern const DeviceDescriptor kDevPrerotate;
// "@interp": an image shown much larger than its resolution, enlarged by interpolation.
extern const DeviceDescriptor kDevInterp;
// "@downsample": an image with many more samples than the device shows, reduced.
extern const DeviceDescriptor kDevDownsample;
// "@imgmrg": images laid edge to edge, collected and sent down as one.
extern const DeviceDescriptor kDevImageMerge;
int imgmrgMaybeInsert(VmContext* ctx, ImageRecord* image, DeviceNode* node);
// How image B (matrix, wB x hB samples) lies against image A: -2 grids that do
// not continue each other, -1 overlapping, 0 apart, 1 above or below with equal
// widths, 2 beside with equal heights, 9 / 10 touching above or below / beside
// along part of an edge. T: squared device distance within which edges touch.
int imgmrgRelation(double T, const double* A, double wA, double hA, const double* B, double wB, double hB);
int devChainSampleDepth(VmContext* ctx, DeviceNode* node);
int devAcceptsDeepSamples(VmContext* ctx, DeviceNode* node);

// --- Installing and removing ---------------------------------------------------------------
int devPush(VmContext* ctx, const DeviceDescriptor* desc);
int devPop(VmContext* ctx);
int devSetBase(VmContext* ctx, const DeviceDescriptor* desc);
int devInsertAt(VmContext* ctx, const DeviceDescriptor* desc, DeviceNode* node);
void devRemoveNode(VmContext* ctx, DeviceNode* node);
void devRetain(DeviceNode* node);
// The states saved below the current one take its chain, as they would a page
// device installed at the start of the job (and, when given, the process-model
// bits and the page device record).
void devShareChainWithSaved(VmContext* ctx, uint8_t processModel, PageDeviceRecord* pd);
int devRelease(VmContext* ctx, DeviceNode* node);
void devNeutraliseTop(VmContext* ctx);
// The head device turned into "@nullfilter", which discards painting; 0.
int devMakeHeadNullFilter(VmContext* ctx);
int devInterceptOperators(VmContext* ctx, const char* const* names);
// Saves the state, sets the matrix, starts a new path, gives the clip (taken
// over; none keeps the current one) to the device found by the name, pushes
// it, announces the clip (control 0x10005) and saves again, marking that
// save with save kind 4 so the capture's end can find it. On failure the
// first save is restored and the error returned.
int devPushNamedDevice(VmContext* ctx, const char* name, PathObj* clip, int uncoloured, const float* matrix);
// The same for the form and pattern recorders.
int devBeginCapture(VmContext* ctx, const char* name, PathObj* clip, int uncoloured, const float* matrix);
int devSetPatternDevice(VmContext* ctx, VmValue pattern, int argument, DeviceNode* node);

// --- Colour and image preparation ----------------------------------------------------------
int devPrepareImage(VmContext* ctx, ImageRecord* image, DeviceNode* node);
int devPrepareColourConversion(VmContext* ctx, ImageRecord* image, int allowBack, DeviceNode* node);
int devCheckSpaceNeedsConversion(VmContext* ctx, DeviceNode* node, ImageRecord* image, int* position);
void devApplyDefaultSpace(VmContext* ctx, ColourRecord* colour);

// --- Entry points (from the chain head) and forwarders (from a node) ------------------------
int devSetColour(VmContext* ctx, int change);
int devForwardSetColour(VmContext* ctx, int change, DeviceNode* node);
int devSetOverprint(VmContext* ctx);
int devForwardSetOverprint(VmContext* ctx, int change, DeviceNode* node);
// The page record's flag of a page whose targets are halftoned (pageFlags).
inline constexpr uint32_t kPageHalftoned = 0x20000000;
// The entry point also gives the page device its screen frequency and cell
// size (device pixels per screen cell) from the halftone going down.
int devSetHalftone(VmContext* ctx, int change);
// The same from a node of the chain.
int devSetHalftoneFrom(VmContext* ctx, int change, DeviceNode* node);
// The page device's screen frequency and cell from the current halftone
// alone, as the entry point gives them: for a page device record whose
// kind or resolution became known since the halftone last went down.
void devUpdateScreenFrequency(VmContext* ctx);
int devForwardSetHalftone(VmContext* ctx, int change, DeviceNode* node);
int devSetTransfer(VmContext* ctx, int change);
int devForwardSetTransfer(VmContext* ctx, int change, DeviceNode* node);
int devSetPath(VmContext* ctx, PathObj* path, int rule);
int devForwardSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node);
int devForwardSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node);
int devForwardSetPathOrShape(VmContext* ctx, PathObj* path, int rule, DeviceNode* node);
int devFill(VmContext* ctx, PathObj* path, int rule);
int devFillPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node);
int devFillCurrent(VmContext* ctx);
int devForwardFill(VmContext* ctx, DeviceNode* node);
int devForwardFillShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node);
int devStroke(VmContext* ctx, PathObj* path);
int devForwardStrokePath(VmContext* ctx, PathObj* path, DeviceNode* node);
int devStrokeCurrent(VmContext* ctx);
int devForwardStroke(VmContext* ctx, DeviceNode* node);
int devClip(VmContext* ctx, PathObj* path, int rule);
int devForwardClipPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node);
int devApplyClip(VmContext* ctx, int mode);
int devForwardClip(VmContext* ctx, int mode, DeviceNode* node);
int devGlyphMasks(VmContext* ctx, const void* glyphs, int count);
int devForwardGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node);
int devImageBegin(VmContext* ctx, ImageRecord* image);
int devForwardImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node);
int devImageEnd(VmContext* ctx);
int devForwardImageEnd(VmContext* ctx, DeviceNode* node);
int devImageData(VmContext* ctx, ImageRecord* image);
int devForwardImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node);
int devForwardBeginPage(VmContext* ctx, DeviceNode* node);
// Before pool threads start: every device's control with code 1 (not handled
// counts as prepared) → 0 or the first error.
int devPrepareWorkers(VmContext* ctx);
// An image-data request's turn at the dispatcher: the block goes to the
// request's receiving node (its image-data procedure) → its answer, or 250
// without a node, a procedure, a context or its thread record.
int parJobSignal(VmImageRequest* request);
// The blocks run and the parked blocks of every node of the list start again
// from none (a new image on the slots).
void parResetDeviceCounters(DeviceNode* list);
// Rows a converter writes: one slice per image slot, so that the slots convert
// their rows at once without sharing a buffer. The slices are sized at image
// begin on the interpreter's thread; a delivery on a slot never allocates.
struct DevRowSlices {
    uint8_t* block;
    size_t sliceBytes;
    uint32_t slices;
};
// One slice of `bytes` per image slot of the context → 0 or VMerror (without
// slots nothing is reserved: the first slice grows as rows need it).
int devSlicesReserve(VmContext* ctx, DevRowSlices* s, int64_t bytes);
// 1 when the delivery is one of the rows handed to the image slots: it may
// run beside the other slots' rows, so it reads shared state only.
int devOnImageSlot(VmContext* ctx, const ImageRecord* image);
// The slice of the delivery (its slot's on the slots, else the first, grown
// when the delivery needs more), or none when it does not fit (VMerror).
uint8_t* devSliceFor(VmContext* ctx, DevRowSlices* s, const ImageRecord* image, int64_t bytes);
void devSlicesFree(VmContext* ctx, DevRowSlices* s);
int devSetFont(VmContext* ctx, int change);
int devForwardSetFont(VmContext* ctx, int change, DeviceNode* node);
int devShowGlyphs(VmContext* ctx, VmValue glyphs, const float* adjust, int64_t a, int64_t b);
int devForwardShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node);
// Shows a char path's glyphs again as text: each glyph opened by a glyph
// segment goes, at that segment's point, to the first showGlyphs procedure
// below the node (from the head when the node is null) as a run whose glyphs
// are the segment's details string, whose code is its selector, and whose
// pass words are the segment's font and kDevGlyphPathReplay, with the
// segment's font current. Point and font are restored after each run of
// glyphs of one font. 0 or the first error.
inline constexpr int64_t kDevGlyphPathReplay = 0x47505250;  // "GPRP"
int devShowPathGlyphs(VmContext* ctx, PathObj* path, DeviceNode* node);
int devHasShowGlyphs(VmContext* ctx);
// True when the first device of the chain that takes glyphs takes text runs (DEV_TEXT_RUNS),
// looking through layers that hand runs on (DEV_TEXT_RUNS_THROUGH).
int devTakesTextRuns(VmContext* ctx);
// True when the first device of the chain with a showGlyphs procedure takes
// show requests whole (DEV_SHOW_REQUESTS), looking through layers that hand
// runs on (DEV_TEXT_RUNS_THROUGH).
int devTakesShowRequests(VmContext* ctx);
// True when the chain's base device paints glyph masks (its glyphMasks slot
// is filled): only then does the glyph cache paint glyphs as masks.
int devBaseTakesGlyphMasks(VmContext* ctx);
int devForm(VmContext* ctx, void* form, void* matrix, void* box);
int devForwardForm(VmContext* ctx, void* form, void* matrix, void* box, DeviceNode* node);
int devSetColourSpace(VmContext* ctx, VmValue space, uint32_t family);
int devSetColourSpaceObject(VmContext* ctx, int change, VmValue space);
int devForwardSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node);
int devSetPattern(VmContext* ctx, int change, VmValue pattern);
int devLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int bits);
int devForwardLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                          const void* geometry, int bits, DeviceNode* node);
int devRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int a, int b, int64_t c);
int devForwardRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                          const void* geometry, int a, int b, int64_t c, DeviceNode* node);
int devControl(VmContext* ctx, int code, void* block, size_t size);
int devForwardControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);
int devSaveRestore(VmContext* ctx, int code);
int devForwardSaveRestore(VmContext* ctx, int code, DeviceNode* node);
int devInitGraphics(VmContext* ctx);
int devErasePage(VmContext* ctx);
int devFlushAll(VmContext* ctx, int code);
int devProcessColourantIndex(VmContext* ctx, VmValue name);

// Blends no device takes (the default blend painting comes with the colour
// devices; until then such blends answer unimplemented).
extern int (*devDefaultLinearBlend)(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour,
                                    int pad, const void* geometry, int bits, DeviceNode* node);
extern int (*devDefaultRadialBlend)(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour,
                                    int pad, const void* geometry, int a, int b, int64_t c, DeviceNode* node);
// Rows a display list may place past the chain where the chain would only
// pass them on (set by "@colourc" and "@page" as they register; without them
// every row goes down the chain): ccImageRowsAreHighBytes, pageTakesCells
// and pagePlaceCells.
extern bool (*devRowsAreHighBytes)(VmContext* ctx, DeviceNode* node, const ColourRecord** space);
extern bool (*devPageTakesCells)(VmContext* ctx, DeviceNode* node, int8_t* order);
extern int (*devPagePlaceCells)(VmContext* ctx, DeviceNode* node, int32_t row, const float* matrix,
                                const uint32_t* cells, int32_t width);
// Forms: the form painter (a later issue) paints the form, or hands it to the
// capturing device's form procedure (formProc, none when no device takes forms).
// Without it forms answer unimplemented.
extern int (*devFormExecute)(VmContext* ctx, void* form, void* matrix, void* box,
                             int (*formProc)(VmContext*, void*, void*, void*, DeviceNode*), DeviceNode* node);
// Hooks of later devices: the image-merge preparation before an image's
// converters are chosen (default: nothing to merge), and the separation
// converter's tests (defaults: a Separation needs conversion when the device
// lacks its colorant; an image the same).
extern int (*devImageMergePrepare)(VmContext* ctx, ImageRecord* image, DeviceNode* node);
extern int (*devSepNeedsConversion)(VmContext* ctx, ColourRecord* colour);
extern int (*devSepImageNeedsDevice)(VmContext* ctx, ImageRecord* image);

// The chain of the current graphics state.
DeviceNode* devHead(VmContext* ctx);
uint32_t devChainFlags(VmContext* ctx);
// Installs the device procedures into the runtime's seams (called by gsRegister).
void devRegister();
