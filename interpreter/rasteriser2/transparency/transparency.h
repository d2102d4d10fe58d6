// The transparency engine's records and its compositing arithmetic: group
// records, regions and paint nodes with their pools, 16-bit compositing
// layers, the blend span and its dispatcher with the blend functions, the
// blending colour spaces and the conversions between them, the sampling of
// rasters into layers and the layer and colour compositing entry points.
//
// Numbers: header words (alpha, shape, group alpha, group shape) are unsigned
// 16-bit with 0x8000 = 1.0; colour words run 0..0xfffe premultiplied and
// additive (CMYK held inverted, 0xfffe = no ink); 0xffff marks a colourant an
// overprinting mark leaves unpainted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vmcore.h"

struct ShapeObj;
struct PathObj;
struct DeviceNode;
struct ColourRecord;
struct ColourantEquivalent;
struct PageRasterFormat;

// --- Blend modes ------------------------------------------------------------------------------
enum : int32_t {
    BM_NORMAL = 0,
    BM_MULTIPLY,
    BM_SCREEN,
    BM_DIFFERENCE,
    BM_DARKEN,
    BM_LIGHTEN,
    BM_COLORDODGE,
    BM_COLORBURN,
    BM_EXCLUSION,
    BM_HARDLIGHT,
    BM_OVERLAY,
    BM_SOFTLIGHT,
    BM_LUMINOSITY,
    BM_HUE,
    BM_SATURATION,
    BM_COLOR,
    BM_SOURCEOVER = 16,       // source over by shape (knockout groups)
    BM_REMOVEBACKDROP = 17,   // backdrop removal at the end of a non-isolated group
    BM_OVERPRINT = 18,        // Normal that keeps unpainted colourants marked
    BM_COUNT = 19,
};
extern const char* const transBlendModeNames[16];

// --- Records ---------------------------------------------------------------------------------
struct AlphaState {
    uint8_t alphaIsShape;  // "AIS"
    uint8_t textKnockout;  // "TK"
    uint8_t markFlags;
    uint8_t pad;
    uint32_t blendMode;
    float fillAlpha;    // "ca"
    float strokeAlpha;  // "CA"
    int32_t softMaskId;  // 0 none
};
static_assert(sizeof(AlphaState) == 20);

struct InkRecord {
    uint32_t family;
    uint32_t overprintFlags;  // 0x1 fill overprint, 0x2 overprint mode 1, 0x4 only named colorants
    uint32_t colorantBits;    // 0x1 Black, 0x2 Cyan, 0x4 Magenta, 0x8 Yellow, 0x10 LightCyan, 0x20 LightMagenta, 0x40 Red, 0x80 Green, 0x100 Blue
    int32_t namedCount;
    uint8_t names[16];  // 1-based digest-table indices
};
static_assert(sizeof(InkRecord) == 32);

struct TransGroup;
struct BlendSpace;

// Paint-node kinds.
enum : int32_t { PK_FLAT = 0, PK_GLYPHRUN = 1, PK_MASK = 2, PK_RASTER = 3, PK_INTERSECTION = 4, PK_GROUPMARK = 5, PK_SOFTMASK = 6 };
// Paint-node flags.
enum : uint32_t {
    PN_OPAQUE = 0x1,
    PN_RESOLVED = 0x2,
    PN_REPAINT = 0x4,
    PN_VISITED = 0x8,
    PN_GROUPSTART = 0x10,
    PN_GROUPEND = 0x20,
    PN_ISOLATEDSTART = 0x40,
    PN_KNOCKOUTBACKDROP = 0x80,
    PN_KNOCKOUT = 0x100,
    PN_NONISOLATEDEND = 0x200,
    PN_OPAQUEGROUP = 0x400,
    PN_ALPHAISSHAPE = 0x800,
    PN_STROKE = 0x1000,
    PN_FULLRES = 0x2000,
    PN_MULTIPLY = 0x4000,
    PN_DOWN = 0x8000,  // the mark went to the devices below as it was recorded
};

// A paint node: a fixed head, four header words at byte 118 and the colour
// words from byte 126 (126 + 2W bytes for W channels).
struct PaintNode {
    PaintNode* below;
    PaintNode* above;
    int32_t kind;
    int32_t blendMode;
    uint32_t flags;
    uint32_t controlNested;
    uint32_t family;
    int32_t pendingOpacity;  // 0x8000 = 1.0
    int32_t highestChannel;  // channels - 1
    InkRecord ink;
    uint32_t pad0;
    TransGroup* sourceGroup;
    TransGroup* targetGroup;
    void* object;
    uint32_t deferred;
    uint8_t pad1[10];
    uint16_t header[4];
};
constexpr size_t kPaintNodeHead = 126;
static_assert(offsetof(PaintNode, header) == 118);
inline uint16_t* pnColour(PaintNode* n) { return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(n) + kPaintNodeHead); }
inline const uint16_t* pnColour(const PaintNode* n) {
    return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(n) + kPaintNodeHead);
}
inline size_t transPaintNodeBytes(int32_t channels) { return kPaintNodeHead + 2 * size_t(channels > 0 ? channels : 0); }

// A field of the region lists that only their setters write (the region
// lists and shapes below): reads convert, writes do not compile, so nothing
// changes a list or a region's bounds behind the group's row index.
template <class T>
class TransListField {
public:
    TransListField() = default;
    operator T() const { return v_; }
    T operator->() const { return v_; }

private:
    T v_;
    friend struct TransListWrite;
};

// Region flags.
enum : uint32_t { RG_NORMALONLY = 0x1, RG_RASTER = 0x2, RG_RASTERALPHA = 0x4, RG_OBJECTS = 0x8 };
struct TransRegion {
    TransListField<TransRegion*> next;
    uint32_t flags;
    TransListField<ShapeObj*> shape;  // one reference
    void* softMaskPatch;
    PaintNode* paint;  // top of the stack
    TransRegion* backdrop;
    TransGroup* group;
    // Kept by the list setters: the neighbour before, the group whose list
    // holds the region (none in a chain of its own), its place in that list
    // (increasing from the head) and the first and last bucket it is indexed
    // under (row and column, packed).
    TransListField<TransRegion*> prev;
    TransListField<TransGroup*> owner;
    TransListField<uint64_t> order;
    TransListField<int32_t> indexFrom;
    TransListField<int32_t> indexTo;
};
static_assert(sizeof(TransRegion) == 88);

// Group flags.
enum : uint32_t {
    GR_KNOCKOUT = 0x1,
    GR_ISOLATED = 0x2,
    GR_PAGE = 0x4,
    GR_SOFTMASK = 0x8,
    GR_NOALPHA = 0x10,
    GR_RESTOREALPHA = 0x20,
    GR_FRONTFIRST = 0x40,
};
struct TransGroup {
    TransGroup* parent;
    TransGroup* allocLink;
    TransListField<TransRegion*> regionHead;
    TransListField<TransRegion*> regionTail;
    AlphaState alphaBegin;
    AlphaState alphaSaved;
    uint32_t flags;
    BlendSpace* blendSpace;  // none: inherit
    VmValue gstate;
    VmValue defaultSpaceName;
    uint32_t fragmentValid;
    int32_t mapFrom, mapTo, mapLeft, mapRight;  // the device rows and columns a valid map holds
    ShapeObj* area;  // one reference
    void** fragmentRows;
    int32_t channelCount;
    int32_t processCount;
    int32_t spotCount;
    int32_t separationCount;
    VmValue separationName;
    int32_t separationChannel;  // -1 none
    uint16_t* transferTable;
    void* groupRaster;
    TransListField<struct TransRegionIndex*> rowIndex;  // none until the list grows long
    TransListField<int32_t> regionCount;                 // the regions of the list
};

struct SoftMaskPatch {
    SoftMaskPatch* next;
    ShapeObj* shape;
    uint16_t alpha;
    void* raster;
};
struct SoftMaskRecord {
    SoftMaskRecord* next;
    int32_t id;
    void* cursor;
    VmValue opaquePath;
    SoftMaskPatch* patches;
};

// A raster object: a header followed by samples (8- or 16-bit).
struct RasterObject {
    RasterObject* next;
    ShapeObj* shape;
    uint8_t hasAlpha;    // each pixel starts with a coverage sample
    uint8_t isSoftMask;
    uint8_t bits;        // 8 or 16
    uint8_t pad;
    uint32_t family;     // colour samples per pixel in bits 0-4
    void* link;
    int32_t width, height;
    int32_t interpolation;
    float matrix[6];     // raster space to device space
    // An image's raster keeps only the samples that can show: `whole` is the
    // image's own matrix and (firstColumn, firstRow) its first kept sample,
    // so that what is drawn from it does not move with what was kept.
    uint8_t hasWhole;
    float whole[6];
    int32_t firstColumn, firstRow;
    int32_t channelIndex;  // >= 0: one colourant to that colour word
    const int32_t* componentMap;
    int32_t mapLength;
    InkRecord ink;
    const void* samples;
    int32_t rowBytes;  // of the samples
};

// --- Compositing layers ------------------------------------------------------------------------
struct CompositeLayer {
    CompositeLayer* next;
    TransGroup* group;
    uint8_t uniform;
    uint8_t perPixelHeaders;
    uint8_t directRepaint;
    uint8_t knockoutBackdrop;
    uint8_t reserved;
    uint8_t alphaIsShape;
    uint64_t byteSize;
    int16_t sameColour;
    uint16_t sameColourWords[4096];
    void* pendingMask;
    uint8_t* pixelBase;  // the pixels (after the embedded node)
    PaintNode node;      // followed by the node's colour words (maxComponents)
};
inline uint16_t* layerPixels(CompositeLayer* l) { return reinterpret_cast<uint16_t*>(l->pixelBase); }

struct CompositeImage {
    uint8_t first;
    uint8_t orientation;
    float matrix[6];  // composite pixel space to device space
    int32_t width, height;
    void* clipPath;
    ColourRecord* colour;
    uint8_t notHandled;
    int32_t componentCount;
    void* rowBuffer;
};

struct CompositeContext {
    CompositeLayer* layers;
    CompositeImage image;
    int32_t pixelCount;
    int32_t componentCount;
    int32_t processCount;
    int32_t extraCount;
    int32_t maxComponents;
    PaintNode* templatePaint;
    uint16_t groupEndHeaders[4];
    RasterObject* pendingMaskImage;
    const int32_t* runList;  // pairs of first and end pixel, ended by a negative first
};

// --- Blend span ------------------------------------------------------------------------------
constexpr int32_t kMaxColourWords = 4096;
struct BlendSpan {
    const uint16_t* backdropAlpha;
    const uint16_t* sourceAlpha;
    const uint16_t* backdropColour;
    const uint16_t* sourceColour;
    uint16_t* resultAlpha;
    uint16_t* resultPixels;
    int32_t blendCount;
    int32_t pixelCount;
    int32_t processCount;
    int32_t componentCount;
    int32_t backdropAlphaStride;
    int32_t sourceAlphaStride;
    int32_t backdropColourStride;
    int32_t sourceColourStride;
    int32_t knockout;
    uint16_t backdropUniform;
    uint16_t sourceUniform;
    uint16_t resultUniform;
    uint16_t uniformColour[kMaxColourWords];
};

struct TransState;
using BlendFunction = int (*)(VmContext* ctx, TransState* state, BlendSpan* span);
// The host's replacement blend functions (control 0x14015): 0-15 by mode,
// entry 16 its release procedure.
struct HostBlendTable {
    BlendFunction blend[16];
    void (*release)(VmContext* ctx, TransState* state);
};

// --- Blending colour spaces -----------------------------------------------------------------
struct ImageRecord;
// What the layer emitters are given: the image record the chain sees and the
// size of the region's composite image.
struct BlendImageArgs {
    ImageRecord* image;
    int32_t width, height;
    int32_t processCount;  // colour words emitted per pixel (N-colourant set)
    uint8_t* rowBuffer;    // the rows are built here when it holds one (else one is allocated)
    size_t rowBufferBytes;
};
// What the device keeps of an image for the image-row procedures (their
// image arguments are the image record: its row of samples from column 0,
// components, colour, width, and its stencil mask's row and width): the
// pixels of a row to convert, the colourants an out pixel has with their
// converter index (not positive: asked for by that count) and family word,
// the image's ink record, and the buffer the chain path converts through
// (at least pixels x max(components, 4) samples).
struct BlendImageState {
    int32_t pixels;
    int32_t components;
    int32_t converterIndex;
    uint32_t family;
    InkRecord ink;
    uint8_t* conversion;
    size_t conversionBytes;
};
struct BlendSpace {
    BlendSpace* next;
    uint32_t model;  // colour words in bits 0-4; 0x10000 profile-based
    uint8_t* profile;
    uint32_t profileLength;
    int32_t converterIndex;  // -2 built-in
    int32_t aliasIndex;      // -1 none, -2 built-in
    int (*currentColour)(VmContext* ctx, TransState* state, uint16_t* out, uint32_t opacity);
    int (*imageRow8)(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
    int (*imageRow16)(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
    int (*toIntermediate)(VmContext* ctx, int32_t count, TransState* state, BlendSpace* source, const uint16_t* words,
                          BlendSpace* destination, int32_t* out, uint32_t opacity, int blackGeneration);
    int (*setColour)(VmContext* ctx, TransState* state, const uint16_t* words);
    int (*emitLayer8)(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
    int (*emitLayer16)(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
    int (*fromIntermediate)(VmContext* ctx, int32_t count, TransState* state, BlendSpace* source, const int32_t* values,
                            BlendSpace* destination, uint16_t* out, uint32_t opacity);
    int (*luminosity)(VmContext* ctx, TransState* state, const uint16_t* words, uint32_t* out, uint32_t opacity);
};
constexpr uint32_t kBlendSpaceProfile = 0x10000;
inline int32_t blendSpaceWords(const BlendSpace* s) { return int32_t(s->model & 0x1f); }

struct BlendSpaceRegistration {
    const uint8_t* profile;
    uint32_t profileLength;
    uint32_t colourWords;
    int32_t converterIndex;
};

// The conversion request of control 0x10A02.
struct ChainConvertRequest {
    uint32_t sourceModel;
    int32_t sourceIndex;
    uint64_t reserved;
    const void* sourceSamples;
    uint32_t sourceBits;
    uint32_t destinationModel;
    int32_t destinationIndex;
    void* destinationSamples;
    uint32_t destinationBits;
    // The colour-management device's request record has this word here (the
    // channels it wrote) and refuses a shorter block: the layouts must agree.
    int32_t resultChannels;
    uint32_t flags;  // low 4 bits: 1 image samples, 3 interpolated image, 0 colours; 16 keep overprinted colourants
    uint64_t pixelCount;
};
constexpr int kControlChainConvert = 0x10A02;

// --- Composite placement ----------------------------------------------------------------------
// What decides the resolution of a composite image: the page device's
// resolutions and its resolution-to-screen-frequency ratio, and the user
// parameters "MaxTransparencyImageResolution" (0 none),
// "UseFullResolutionForImageFlattening" and "UseOldTRDVMultipleImageScalingMethod".
struct CompositeResolution {
    float xResolution, yResolution;
    float screenRatio;
    int32_t maxImageResolution;
    uint8_t fullResolutionFlattening;
    uint8_t oldScalingMethod;
};
// The matrix (composite pixel space to device space) and pixel box of a
// region's composite image.
struct CompositePlacement {
    float matrix[6];
    int32_t orientation;  // 0 general, 1 axis-aligned, 2 quarter-turned
    int32_t width, height;
    int32_t rasterCount;
    uint8_t haveMatrix, fullResolution, perPixel, noRunList, topIsOpaqueRaster;
    uint8_t forceFull;  // accumulating into a group raster: device pixels
};

// --- Tile grid ----------------------------------------------------------------------------------
// What the front device counts per tile of the page's grid; the passes read
// the weight, shading, flagged and pattern-cell counts as the area's budget.
struct TransTileRecord {
    int32_t markWeight;
    int32_t shadingMarks;
    int32_t flaggedMarks;
    uint32_t markFlags;
    int32_t minX, maxX, minY, maxY;
    int64_t coveredArea;
    int32_t patternCells;
    uint8_t untouched;
    uint8_t singleLargeMark;
    uint8_t painted;
    uint8_t mergeFirst;   // non-zero: the tile never joins an area
    uint8_t mergeSecond;  // on a row's anchor column: its row may join
    // The counts of the marks that need compositing (mark flags 0x17) alone.
    int32_t compositedWeight;
    int32_t compositedShadings;
    int32_t compositedPatternCells;
};
struct TransTileGrid {
    TransTileRecord* tiles;  // row-major
    int32_t columns, rows;
    int32_t width, height, log2Width, log2Height;
    int32_t originX, originY;
    int32_t column, row;  // current tile, -1 none
    int32_t margin;       // added on the right and at the bottom of an area
    int32_t bandFirstRow, bandLastRow;
    uint32_t complexityLimit;  // 0 until set: 200
    uint8_t grouping;          // tiles are grouped into areas
    uint8_t countAll;          // every mark is counted
    uint8_t analysis;          // the front device is collecting statistics
    uint8_t opaqueFree;        // tiles of no mark needing compositing add nothing to an area's budget
    int32_t knockoutDepth;     // knockout groups open in the front device
    ShapeObj* areaClip;        // the current area (one reference)
    int32_t stripsNoted;       // strips a tall path was cut into
};

// --- Object marks -------------------------------------------------------------------------------
struct GlyphPlacement;
// The glyphs of a show operation: the clip they were shown under, a base
// shape (or none), the cached union of their shapes and the placements.
struct GlyphRunObject {
    GlyphRunObject* next;  // the state's list
    ShapeObj* area;
    ShapeObj* base;
    ShapeObj* cached;
    int32_t count;
    int32_t pad;
    GlyphPlacement* runs;  // count of them, in the same block
    // The text block the device last received with the glyphs (control
    // 0x1400F), owned: it goes down with them.
    uint8_t* textData;
    uint32_t textLength;
};
// An image mask: its device span shape (clipped) and its rows.
struct MaskObject {
    MaskObject* next;
    ShapeObj* shape;
    int32_t width, height;
    float matrix[6];
    const uint8_t* rows;
};

struct ObjectIntersection;
constexpr int32_t kIntersectionBuckets = 4096;
// The fills collected while text knockout nesting is active: the key they
// were collected under, what is still to paint, all they covered, and the
// box of the first.
struct FillBatch {
    int32_t key;
    ShapeObj* pending;
    ShapeObj* accumulated;
    int32_t box[4];
};

// The cached tile bitmaps a mark paints with: those that can show in the tile
// area, the clip they go through (none: unclipped), the caller's data and the
// state's pending extra record, taken over from the state.
struct TileListRecord {
    TileListRecord* next;  // the state's list, newest first
    ShapeObj* shape;       // one reference, or none
    void* data;
    void* extra;
    int32_t extraWord;
    int32_t count;
    GlyphPlacement* entries;  // count of them, in the same block
};

// --- The transparency state --------------------------------------------------------------------
struct TransState {
    uint32_t deviceFlags;
    AlphaState alpha;
    float cumulativeFill;
    float cumulativeStroke;
    uint8_t markFlags[16];
    int32_t tileX0, tileY0, tileX1, tileY1;  // current tile area
    int32_t fragmapThreshold;               // Q_FRAGMAP_THRESH, default 750
    TransGroup* groupChain;                  // every group made
    TransGroup* currentGroup;
    RasterObject* rasters;
    PaintNode* templatePaint;
    PaintNode* currentPaint;
    PaintNode* scratchPaint;
    int32_t regionPoolCount;
    int32_t paintPoolCount;
    void* freeLists[18];  // 0 regions, k paint nodes of k channels
    SoftMaskRecord* softMasks;
    SoftMaskRecord* currentSoftMask;
    uint32_t softMaskDepth;
    // blending spaces
    BlendSpace* spaces;
    BlendSpace* builtIn[5];
    BlendSpace* defaultSpace;
    BlendSpace* frontSpace;
    int32_t profilesRegistered;
    int32_t prunePending;  // a restore came while groups held spaces: prune at the next page
    int32_t roleIndex[11];  // answers of 0x10A03..0x10A0C and 0x10A10
    BlendSpace* sourceSpace;
    BlendSpace* destinationSpace;
    int32_t intermediateCount;
    uint8_t pageModelFlags;  // colour-model flags of the page device
    uint8_t pageFlag0;       // the page device's flag bit 0
    int32_t converterIndex[6];  // group Gray, RGB, other, mark Gray, RGB, other
    // channels
    int32_t widestChannels;
    int32_t largestComponents;  // output colourant total
    int32_t processColourants, extraColourants;
    int32_t pageProcessCount, pageSpotCount;
    int32_t controlNesting;
    int32_t singleSeparationIndex;  // -1 composite output
    int32_t singleModel;
    VmValue singleName;
    int32_t alphaChannelIndex;       // -1 none
    VmValue colourantNames[64];
    int32_t colourantNameCount;
    // the CMYK equivalents of extra colourants, and the answer of control 0x14018
    const ColourantEquivalent* equivalents;
    int32_t equivalentCount;
    uint8_t compositeQuery;
    // object intersections by pair of objects (kIntersectionBuckets heads, made when first needed)
    ObjectIntersection** intersections;
    // the pending fill batch (mark flag [10]) and the device's procedure that paints it
    FillBatch* fillBatch;
    int (*flushFillBatch)(VmContext* ctx, TransState* state);
    uint8_t outputKeepsAlpha;
    uint8_t separated;
    uint8_t maskedMode;
    uint8_t opaqueShortcutOff;  // tile flag of the front device's statistics
    float fillFactor, strokeFactor;
    uint8_t fillOpaque, strokeOpaque, fillOpaqueMasked, strokeOpaqueMasked;
    // compositing
    HostBlendTable* hostBlend;
    int32_t* softLightTable;
    uint16_t* scratchRow;
    size_t scratchRowBytes;
    int32_t minimumWidth;  // pixels the scratch row holds at least when a region is composited
    // image rows and soft-mask erasure
    int32_t firstImageColumn, firstMaskColumn, maskMode;
    uint32_t inkFlags;
    RasterObject* currentMaskRaster;
    RasterObject* maskPartner;
    int32_t maskCursorRow;
    uint16_t eraseAmounts[kMaxColourWords];
    int32_t eraseCount;
    // the device's node: requests go to the devices below it
    DeviceNode* node;
    uint32_t graphicsOverprint;  // the graphics state's overprint bits (0x001, 0x100)
    TransTileGrid tiles;
    GlyphRunObject* glyphRuns;
    struct GroupRaster* groupRasters;
    // The raster a pass end copies the current group's group raster into (one of the list).
    struct GroupRaster* immediateRaster;
    // The raster the next image rows fill: its kept columns and rows of the image.
    RasterObject* currentRaster;
    int32_t rasterFirstRow, rasterRowCount;
    uint8_t invisible;  // the last image shows nothing: its rows are dropped
    uint8_t keepRegions;  // regions are kept rather than composited after every mark
    // Group-opacity mode (0 at open): when set, a finished group's opacity is
    // multiplied into its paints' colour words at once as it merges.
    uint32_t groupOpacityMode;
    // Immediate mode (set per tile by the device): while no soft-mask group
    // is open, a group's end composites what it made into its parent at once
    // and renders the parent's regions.
    uint32_t immediateMode;
    // tile lists, and the record the next one takes over (owned by the device)
    TileListRecord* tileLists;
    void* pendingExtra;
    int32_t pendingExtraWord;
    uint8_t digests[64][16];  // digests of the named colourants ink records index (1-based)
    int32_t digestCount;
    // Raster accumulation: the tile's groups composite into their group
    // rasters; a group without one places its composite at this translation.
    uint8_t rasterMode;
    float rasterTranslation[2];
    // transDetectColourants: its switches, and the chain's answers to 0x14019, 0x1401C and 0x1401D
    uint8_t detectAlways, keepEveryColourant;
    int32_t blendSpaceOverride;  // the blending space's colourant count under "OverrideJobBlendSpace"
    uint8_t deepQuery, outputKeepsText, query1401D;
    // The device below answered 0x14023 when the engine was made: it takes
    // glyph runs as filled shapes rather than as glyph masks.
    uint8_t shapeOnlyGlyphs;
    // The page group was opened in the page's own space (the devices' page
    // group): a group begun on it blends in its own space and is converted
    // at its end, rather than changing the page's.
    uint8_t pageSpaceFixed;
    // Set while a pass end renders the page: every colourant counts as one
    // the blending spaces keep.
    uint8_t flushing;
    // The front device's own group stack (for its tile statistics): its top,
    // the records it made (kept until the front's stack is reset), its open
    // soft-mask groups and its current blending space.
    TransGroup* frontGroup;
    TransGroup* frontChain;
    uint32_t frontSoftMaskDepth;
    BlendSpace* frontCurrentSpace;
    // The rendering-intent name the devices were last told (control 0x10604),
    // "Default" until then: a group keeps it with the graphics state's intent.
    VmValue defaultSpaceName;
};

// Makes a zeroed state with its defaults (Q_FRAGMAP_THRESH read here); null without memory.
TransState* transStateNew(VmContext* ctx);
// transDeviceReset(all = 1) and the record itself.
void transStateFree(VmContext* ctx, TransState* state);
// Q_FRAGMAP_THRESH when it holds a number, else 750.
int32_t transFragmapThreshold();

// --- Records: allocation, free lists and reset --------------------------------------------------
// The intersection of a and b as a shape of its own (one reference), or null
// in *out when they do not meet; an error code when it cannot be made.
int transShapeMeet(VmContext* ctx, ShapeObj* a, ShapeObj* b, ShapeObj** out);
int transGroupSetArea(TransGroup* group, ShapeObj* shape);
void transGroupReleaseArea(VmContext* ctx, TransGroup* group);
int32_t transWidestChannels(const TransGroup* group);
PaintNode* transPaintNodeNew(VmContext* ctx, TransState* state, TransGroup* group, int32_t kind, const PaintNode* source,
                             int32_t blend, int resolved);
PaintNode* transPaintNodeCopy(VmContext* ctx, TransState* state, const PaintNode* node);
// A zeroed flat node of `channels` colour words, from the free list of that
// size when there is one (17 or fewer).
PaintNode* transPaintNodeSized(VmContext* ctx, TransState* state, int32_t channels);
// Back to its free list (or freed).
void transPaintNodeRelease(VmContext* ctx, TransState* state, PaintNode* node);
TransRegion* transRegionNew(VmContext* ctx, TransState* state, TransGroup* group, ShapeObj* shape, int32_t kind,
                            PaintNode* paint);
TransRegion* transRegionCopy(VmContext* ctx, TransState* state, TransRegion* region, ShapeObj* shape);
TransGroup* transGroupNew(VmContext* ctx, TransState* state, BlendSpace* space, int32_t processCount, int32_t spotCount,
                          uint32_t flags);
// --- Region lists ----------------------------------------------------------------------------
// Every change of a group's list and of a listed region's shape goes through
// these, which keep the group's row index. A region is in a group's list
// (its owner) or in a chain of its own (a list of local head and tail).
void transRegionAppend(TransRegion* region, TransGroup* group);
void transRegionPushFront(TransRegion* region, TransGroup* group);
void transRegionInsertAfter(TransRegion* region, TransRegion* after, TransGroup* group);
void transRegionUnlink(TransRegion* region, TransGroup* group);
// The whole list, taken out of the group as a chain of its own.
TransRegion* transGroupTakeRegions(TransGroup* group);
// The shape (one reference, taken over) of a region; the old one is the caller's.
void transRegionSetShape(TransRegion* region, ShapeObj* shape);
// A region copied by value becomes one of no list (its shape stays).
void transRegionUnlisted(TransRegion* copy);
// Chains of their own.
void transChainAppend(TransRegion* region, TransRegion** head, TransRegion** tail);
void transChainPushFront(TransRegion* region, TransRegion** head, TransRegion** tail);
// Cuts a chain after its first region, which is returned (the rest in *chain).
TransRegion* transChainPop(TransRegion** chain);
// A chain's regions to the end of a group's list, in their order.
void transGroupAppendChain(TransGroup* group, TransRegion* chain);
// The group's row index freed (the group's list is unchanged).
void transGroupIndexFree(TransGroup* group);
// Cleared, walks over a group's regions visit every region instead of the
// row buckets a shape meets: the pages must not change either way.
extern bool transRegionIndexOn;
// The regions of the group whose bounds meet the shape's, in list order, into
// found (false: the group keeps no index, and the caller walks the list).
// A group of 32 regions or more is indexed at its first search.
bool transRegionsMeeting(TransGroup* group, const ShapeObj* shape, std::vector<TransRegion*>& found);
// A walk over the regions of a group that a shape may meet, for a list the
// walk does not change: from the row index, else every region.
struct TransRegionWalk {
    TransRegionWalk(TransGroup* g, const ShapeObj* s) : group(g), indexed(g && transRegionsMeeting(g, s, found)) {}
    TransRegion* first() const {
        if (indexed) return found.empty() ? nullptr : found[0];
        return group ? static_cast<TransRegion*>(group->regionHead) : nullptr;
    }
    TransRegion* after(TransRegion* r) {
        if (indexed) return ++at < found.size() ? found[at] : nullptr;
        return r->next;
    }
    TransGroup* group;
    std::vector<TransRegion*> found;
    size_t at = 0;
    bool indexed;
};
// Cleared, a mark cuts a tall region whole instead of first splitting off the
// rows away from it: the pages must not change either way (the tests compare).
extern bool transSplitTallRegions;
// Cleared, a mark loses each region's part as it meets it instead of all of
// them at the end of the walk: the pages must not change either way.
extern bool transCutPiecesAtOnce;
// Splits the rows of a tall region away from a short shape o it meets
// (copies in parts, unlinked; r keeps o's strips of rows).
int transSplitOffRows(VmContext* ctx, TransState* st, TransRegion* r, const ShapeObj* o, TransRegion* parts[2]);
struct ObjectIntersection {
    ObjectIntersection* next;
    ShapeObj* shape;
    uint8_t firstIsIntersection;
    uint8_t secondIsIntersection;
    void* first;
    void* second;
};
int transIntersectionInvolves(const PaintNode* node, const ObjectIntersection* record);
// The cached intersection of the lower object paint's object with an object of
// a kind: *out null when they do not meet; *bucket the bucket of a record made
// by this call, -1 for one found in the cache. 122 for a kind without a shape.
int transIntersectObjects(VmContext* ctx, TransState* state, const PaintNode* lower, int32_t kind, void* object,
                          int32_t* bucket, ObjectIntersection** out);
// A record made in bucket taken out of the cache and freed.
void transIntersectionForget(VmContext* ctx, TransState* state, ObjectIntersection* record, int32_t bucket);
void transIntersectionsFree(VmContext* ctx, TransState* state);
// A kind-4 paint copied from lower for the record, the paint composited into it, on top.
int transPushIntersectionPaint(VmContext* ctx, TransState* state, TransGroup* target, TransRegion* region,
                               const PaintNode* lower, ObjectIntersection* record, int resolved, PaintNode* paint,
                               int32_t blend);
// After an object paint went on top of the region's stack: an intersection
// paint for every object paint from `from` up that it overlaps within the region.
int transIntersectNewObject(VmContext* ctx, TransState* state, TransGroup* source, TransGroup* target,
                            TransRegion* region, PaintNode* from, PaintNode* paint, int32_t blend);
// Fills while text knockout nesting is active: into the pending batch under a
// key (a batch of another key, or one the fill overlaps while text knockout is
// off, is flushed first through the device's procedure). Takes over one
// reference to the shape.
int transDeferFill(VmContext* ctx, TransState* state, ShapeObj* shape, int32_t key);
void transFillBatchFree(VmContext* ctx, TransState* state);
void transDeviceReset(VmContext* ctx, TransState* state, int all);

// --- Housekeeping -----------------------------------------------------------------------------
constexpr int32_t kMaxPooledRegions = 50000;
constexpr int32_t kMaxPooledPaints = 50;
void transRegionRelease(VmContext* ctx, TransState* state, TransRegion* region);
void transFreeListsClear(VmContext* ctx, TransState* state);
int transTemplatePaintInit(VmContext* ctx, TransState* state);
void transAlphaStateInit(AlphaState* alpha);
void transSetAlphaState(VmContext* ctx, TransState* state, const AlphaState* alpha);
void transSetAlphaStateGroup(VmContext* ctx, TransState* state, const AlphaState* alpha);
void transUpdateOpaqueFlags(VmContext* ctx, TransState* state);
// Under overprint simulation: whether a new paint may merge with the paint below it.
int transPaintsMergeable(VmContext* ctx, TransState* state, const PaintNode* top, int32_t topBlend, const PaintNode* next,
                         int32_t nextBlend);
int transPaintColourantsWithin(VmContext* ctx, const PaintNode* top, const PaintNode* next);
int transPaintColourantsWithinAt(VmContext* ctx, const PaintNode* top, int32_t topBlend, const PaintNode* next,
                                 int32_t nextBlend);
// The output colourants from a colour model (1 or 8 RGB, 2 gray, 4 or 16 CMYK) and
// the page device's colourant names; accept answers whether the chain keeps a
// name: 0 kept, 10 dropped, another code ends the choice with it (null: every
// name kept). 26 for separations without names.
int transChooseColourants(VmContext* ctx, TransState* state, int32_t model, const char* const* names, int32_t nameCount,
                          int (*accept)(void* user, const char* name), void* user);
// What the chain told of its colourants: whether it answered 0x10503 and the
// process colourants (bits Red 0 .. Black 7) of its rasters, whether every
// colourant is kept, and the colourant-equivalents table whose names follow
// the page device's as extra colourants.
struct TransChainColourants {
    uint8_t answered;
    uint8_t keepEvery;
    uint32_t processBits;
    // Under the blend-space override: the blending space's own count of
    // colourants, the page device's first names (0: no override).
    int32_t overrideCount;
    const ColourantEquivalent* equivalents;
    int32_t equivalentCount;
};
int transChooseColourantsFrom(VmContext* ctx, TransState* state, int32_t model, const char* const* names,
                              int32_t nameCount, const TransChainColourants* chain,
                              int (*accept)(void* user, const char* name), void* user);
// The process colourant bits (Red 0 .. Black 7) the raster format records
// declare: a record of a colour model gives the model's colourants, one of a
// single named or numbered process colourant that colourant when the model
// has it. pageModel stands for records that take the page's model.
uint32_t transFormatColourants(const PageRasterFormat* formats, int32_t count, int32_t pageModel);
// The output colourants of the page: unless detectAlways is set, nothing when
// no tile holds a mark; then the chain below the state's node is asked for
// its rasters (0x10503), the queries 0x14018, 0x14019, 0x1401D and 0x1401C
// are answered into the state, and the colourants are chosen from the page
// device's model and names and the state's equivalents, a name kept unless
// the chain answers 10 to control 0x10607 for it; with "OverrideJobBlendSpace"
// on and a blendSpaceOverride count the page device's names come first.
// 0, 26, 226 or the chain's error.
int transDetectColourants(VmContext* ctx, TransState* state);

// --- Compositing layers ----------------------------------------------------------------------
// A zeroed layer for the context's pixels (none for uniform), with per-pixel headers when asked.
CompositeLayer* transLayerNew(VmContext* ctx, CompositeContext* cc, TransGroup* group, int uniform, int withHeaders);
void transLayerFree(VmContext* ctx, CompositeLayer* layer);
void transCompositeContextFree(VmContext* ctx, CompositeContext* cc);
CompositeLayer* transLayerGrow(VmContext* ctx, CompositeContext* cc, CompositeLayer* layer, int32_t componentCount,
                               int withHeaders, int expand);
void transLayerScaleAlpha(CompositeContext* cc, CompositeLayer* layer, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                          int copyGroupToOwn);

// --- Blend span, dispatcher and blend functions --------------------------------------------------
inline uint32_t transUnion(uint32_t a, uint32_t b) {
    return uint16_t(0x8000 - (((0x8000 - int32_t(a)) * (0x8000 - int32_t(b))) >> 15));
}
extern const BlendFunction transBlendModeTable[BM_COUNT];
int transRunBlend(VmContext* ctx, TransState* state, BlendSpan* span, BlendFunction builtIn, BlendFunction host);
int transRunBlendRows(VmContext* ctx, TransState* state, const int32_t* runs, BlendSpan* span, BlendFunction builtIn,
                      BlendFunction host);
int transBlendWorkItem(void* slice);
int transBuildSoftLightTable(VmContext* ctx, TransState* state);
void transFreeSoftLightTable(VmContext* ctx, TransState* state);
void transBlendSetLum(const int32_t* c, const int32_t* l, int32_t* out);
int32_t transBlendLum(const int32_t* c);

int transBlendNormal(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendMultiply(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendScreen(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendDifference(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendDarken(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendLighten(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendColorDodge(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendColorBurn(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendExclusion(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendHardLight(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendOverlay(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendSoftLight(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendLuminosity(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendHue(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendSaturation(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendColor(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendSourceOver(VmContext* ctx, TransState* state, BlendSpan* span);
int transBlendRemoveBackdrop(VmContext* ctx, TransState* state, BlendSpan* span);

// --- Blending spaces -----------------------------------------------------------------------
int transBlendSpaceInitBuiltins(VmContext* ctx, TransState* state);
int transBlendSpaceRegister(VmContext* ctx, TransState* state, const BlendSpaceRegistration* reg);
// The role and converter indices the colour-management device below answers
// (controls 0x10A03 to 0x10A0C and 0x10A10); -1 where it has none, and every
// one -1 without a device that answers, so that colours stay on the built-in
// arithmetic.
void transBlendSpaceQueryRoles(VmContext* ctx, TransState* state, DeviceNode* below);
// The same from identifiers asked for already (0x10A03 to 0x10A0C, then
// 0x10A10; -1 or 0 where none).
void transBlendSpaceSetRoles(TransState* state, const int32_t ids[11]);
// Registers a profile-based space for each role the colour-management device
// below answered and for each further profile of its set (control 0x10A11);
// 0, or VMerror when a space cannot be made.
int transBlendSpaceRegisterProfiles(VmContext* ctx, TransState* state, DeviceNode* below);
BlendSpace* transBlendSpaceFind(VmContext* ctx, TransState* state, int32_t converterIndex);
void transBlendSpaceSelectPair(VmContext* ctx, TransState* state, BlendSpace* source, BlendSpace* destination);
void transBlendSpacePrune(VmContext* ctx, TransState* state);
void transBlendSpaceFreeAll(VmContext* ctx, TransState* state);
// The converter index for a colour family (Part of the region engine's mark set-up).
int32_t transConverterIndex(TransState* state, uint32_t family, int groupRole);

// Built-in procedures (arithmetic paths).
int transGrayToIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const uint16_t*, BlendSpace*, int32_t*, uint32_t, int);
int transRgbToIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const uint16_t*, BlendSpace*, int32_t*, uint32_t, int);
int transCmykToIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const uint16_t*, BlendSpace*, int32_t*, uint32_t, int);
int transGrayFromIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const int32_t*, BlendSpace*, uint16_t*, uint32_t);
int transRgbFromIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const int32_t*, BlendSpace*, uint16_t*, uint32_t);
int transCmykFromIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const int32_t*, BlendSpace*, uint16_t*, uint32_t);
int transGraySetColour(VmContext* ctx, TransState* state, const uint16_t* words);
int transRgbSetColour(VmContext* ctx, TransState* state, const uint16_t* words);
int transCmykSetColour(VmContext* ctx, TransState* state, const uint16_t* words);
int transNColourSetColour(VmContext* ctx, TransState* state, const uint16_t* words);
int transGrayCurrentColour(VmContext* ctx, TransState* state, uint16_t* out, uint32_t opacity);
int transRgbCurrentColour(VmContext* ctx, TransState* state, uint16_t* out, uint32_t opacity);
int transCmykCurrentColour(VmContext* ctx, TransState* state, uint16_t* out, uint32_t opacity);
int transNColourCurrentColour(VmContext* ctx, TransState* state, uint16_t* out, uint32_t opacity);
int transChainCurrentColour(VmContext* ctx, TransState* state, uint16_t* out, uint32_t opacity);
int transGrayLuminosity(VmContext*, TransState*, const uint16_t* words, uint32_t* out, uint32_t opacity);
int transRgbLuminosity(VmContext*, TransState*, const uint16_t* words, uint32_t* out, uint32_t opacity);
int transCmykLuminosity(VmContext*, TransState*, const uint16_t* words, uint32_t* out, uint32_t opacity);
// The layer emitters: a finished layer as 8- or 16-bit image rows down the chain from node.
int transGrayEmitLayer8(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
int transGrayEmitLayer16(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
int transRgbEmitLayer8(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
int transRgbEmitLayer16(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
int transCmykEmitLayer8(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
int transCmykEmitLayer16(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
int transNColourEmitLayer8(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords, DeviceNode* node);
int transNColourEmitLayer16(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extraWords,
                            DeviceNode* node);
// Image rows (image state: a BlendImageState): the row from the state's first
// image column as samples of the space, 8 or 16 bits, 255 (0xffff) where a
// colourant is absent; mask mode 1 writes the converted pixels to out, mode 2
// leads each with a coverage sample from the stencil mask (zero pixels where
// it does not paint), other modes convert into the state's scratch row only
// (the RGB set copies three samples a pixel to out in every mode but 2).
int transGrayImageRow8(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transGrayImageRow16(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transRgbImageRow8(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transRgbImageRow16(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transCmykImageRow8(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transCmykImageRow16(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transNColourImageRow8(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transNColourImageRow16(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
// The same through the devices below (control 0x10A02), from the image's
// converter index to the image state's.
int transChainImageRow8(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
int transChainImageRow16(VmContext* ctx, TransState* state, BlendImageArgs* args, void* imageState, void* out);
// Layer emission: the samples of one row of a finished layer (process words
// only), as the emitters send them down the chain.
void transEmitRowSamples(const CompositeLayer* layer, int32_t processCount, int32_t extraWords, int32_t pixels,
                         int subtractive, int bits, void* out);

// Conversion through the device chain (control 0x10A02 to the devices below the state's node).
int transChainToIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const uint16_t*, BlendSpace*, int32_t*, uint32_t, int);
int transChainFromIntermediate(VmContext*, int32_t, TransState*, BlendSpace*, const int32_t*, BlendSpace*, uint16_t*, uint32_t);

// The tint transform of a Separation image row evaluated here when it is a
// function dictionary (not a calculator) under execfunction with DeviceCMYK as
// the alternate space: 10 with the row written (components samples a pixel),
// 0 when it does not apply, VMerror when its buffer cannot be had.
int transTintRowShortcut(VmContext* ctx, VmValue space, int32_t components, int32_t bits, const uint8_t* row,
                         int32_t pixels, void* out);

// --- Conversions between blending spaces -----------------------------------------------------
int transConvertColour(VmContext* ctx, TransState* state, const uint16_t* source, uint16_t* destination, uint32_t opacity,
                       int blackGeneration);
void transConvertRun(VmContext* ctx, TransState* state, const uint16_t* source, uint16_t* destination, int perPixelHeaders,
                     uint32_t opacity, int32_t pixelCount, TransGroup* destinationGroup, TransGroup* sourceGroup);
int transConvertColourRecord(VmContext* ctx, TransState* state, PaintNode* from, TransGroup* fromGroup, PaintNode* to,
                             TransGroup* toGroup);
CompositeLayer* transConvertLayer(VmContext* ctx, TransState* state, CompositeContext* cc, CompositeLayer* layer,
                                  TransGroup* newGroup);

// --- Sampling -------------------------------------------------------------------------------
// VMerror when its work records cannot be had (the layer is then not sampled).
int transSampleSource(VmContext* ctx, TransState* state, CompositeContext* cc, const PaintNode* paint);
int transApplySoftMask(VmContext* ctx, TransState* state, CompositeContext* cc, CompositeLayer* layer,
                       const RasterObject* mask, int alphaIsShape);
// The same, answering the layer's new place when it had to grow.
int transApplySoftMaskTo(VmContext* ctx, TransState* state, CompositeContext* cc, CompositeLayer** layer,
                         const RasterObject* mask, int alphaIsShape);

// --- Entry points -----------------------------------------------------------------------------
int transCompositeLayers(VmContext* ctx, TransState* state, CompositeContext* cc, CompositeLayer* destination,
                         CompositeLayer* backdrop, CompositeLayer* source, int32_t mode, int knockout, int groupEnd);
int transCompositeColours(VmContext* ctx, TransState* state, PaintNode* result, PaintNode* backdrop, PaintNode* source,
                          TransGroup* sourceGroup, TransGroup* resultGroup, int32_t mode);
int transCompositeColoursSameSpace(VmContext* ctx, TransState* state, PaintNode* result, PaintNode* backdrop,
                                   PaintNode* source, TransGroup* group, int32_t mode);
void transEraseByMask(uint8_t* samples, int32_t components, int32_t pixelCount, int32_t bits, TransState* state);

// --- Colourant equivalents -----------------------------------------------------------------------
struct ColourantEquivalent {
    const char* name;
    uint16_t cmyk[4];
};
// 0 with the four CMYK words, or 18 (undefined) for a name not in the table or a process name.
int distColourantEquivalent(VmContext* ctx, const ColourantEquivalent* table, int32_t count, const char* name,
                            uint16_t out[4]);

// --- Paint-node colour as a graphics-state colour ------------------------------------------------
// The record of a paint node's colour words: DeviceGray, DeviceRGB, DeviceCMYK
// or the single separation without extra colourants, else a DeviceN colour
// over the output's process and extra colourants with a DeviceCMYK tint
// transform. Without a node only the family and space are set. 0, 226, or an
// error of the sample converters.
int transColourFromPaint(VmContext* ctx, TransState* state, ColourRecord* colour, int32_t processCount,
                         int32_t extraCount, const PaintNode* node);

// --- The region engine -----------------------------------------------------------------------------
// Fills and strokes. transAddFillShape takes over one reference to the shape;
// the paint is the mark's (left unchanged).
int transAddFillShape(VmContext* ctx, TransState* state, ShapeObj* shape, PaintNode* paint);
int transCompositeFlatPaint(VmContext* ctx, TransState* state, TransGroup* source, TransGroup* target,
                            TransRegion* region, PaintNode* paint, int32_t blend, int opaque);
int transMergeFlatPaint(VmContext* ctx, TransState* state, TransGroup* source, TransGroup* target, TransRegion* region,
                        PaintNode* paint, int32_t blend);
int transPushFlatPaint(VmContext* ctx, TransState* state, TransGroup* source, TransGroup* target, TransRegion* region,
                       PaintNode* paint, int32_t blend);

// Raster objects: the raster over its own shape with the paint of
// transSetObjectPaint (left unchanged).
int transAddRasterObject(VmContext* ctx, TransState* state, RasterObject* raster, PaintNode* paint);
int transPushRasterPaint(VmContext* ctx, TransState* state, TransRegion* region, RasterObject* raster, PaintNode* paint,
                         int32_t blend);
int transCompositeRasterPaint(VmContext* ctx, TransState* state, TransGroup* group, TransRegion* region,
                              RasterObject* raster, PaintNode* paint, int32_t blend);

// Groups. Family code 0 no blending space, negative inherit, positive a
// colour family word; converter -1 chooses by family.
int transBeginGroup(VmContext* ctx, TransState* state, int32_t family, int32_t converter, uint32_t flags);
int transEndGroup(VmContext* ctx, TransState* state, int softMaskEnd, DeviceNode* node);
// The front device's lighter stack: the family and converter choice of
// transBeginGroup, no template, no alpha hand-over; the first group of the
// stack gets GR_FRONTFIRST and knockout groups count in the tiles' knockout
// depth. transFrontReset frees the records (the stack with them).
int transFrontBeginGroup(VmContext* ctx, TransState* state, int32_t family, int32_t converter, uint32_t flags);
int transFrontEndGroup(VmContext* ctx, TransState* state, int softMaskEnd);
void transFrontReset(VmContext* ctx, TransState* state);
int transMergeRegionIntoBackdrop(VmContext* ctx, TransState* state, TransGroup* group, TransRegion* region);
int transWrapGroupRegion(VmContext* ctx, TransState* state, TransGroup* group, TransGroup* parent, TransRegion* region);
// Under overprint simulation: every paint of the region's stack whose
// colourants lie within those of the paint just above it is removed.
void transDropDuplicatePaints(VmContext* ctx, TransState* state, TransRegion* region);

// Backdrop matching: 0 when the region's content went on as copies (the
// caller releases it), 10 when the region itself joined the new list,
// rangecheck when the map names a region the shape does not meet.
int transFindBackdrop(VmContext* ctx, TransState* state, TransRegion* region, TransGroup* group, TransGroup* parent,
                      TransGroup* into);
// The nearest group above from that is not flagged skip and has regions; an
// isolated group on the way hides everything above it (none then).
TransGroup* transNearestBackdropGroup(TransGroup* from, uint32_t skip);
// The nearest ancestor that is not a knockout group; null when an isolated group comes first.
TransGroup* transBackdropAncestor(const TransGroup* group);
// The backdrop group where the rest of a mark of the group (coverage word
// cover, blend mode blend) is looked for first.
TransGroup* transFirstBackdropGroup(const TransGroup* group, uint16_t cover, int32_t blend);
// The page group a group sees through to (itself when it is the page), or
// none when an isolated group lies between.
TransGroup* transVisiblePage(TransGroup* group);
int transOwnerMapPaint(VmContext* ctx, TransGroup* group, TransRegion* region);
TransRegion* transOwnerMapFind(TransGroup* group, ShapeObj* shape);
void transFragmentMapFree(VmContext* ctx, TransGroup* group);

// Soft masks.
uint32_t transApplyTransfer(const uint16_t* table, uint32_t value);  // 258 entries
// A patch over the region, or over the part of it an object paint covers;
// null with *error 0 when an object paint covers none of it.
SoftMaskPatch* transMaskListAddShape(VmContext* ctx, TransState* state, TransRegion* region, const PaintNode* paint,
                                     SoftMaskRecord* mask, int* error);
int transMaskCollectFlat(VmContext* ctx, TransState* state, TransRegion* region, const PaintNode* paint,
                         SoftMaskRecord* mask);
// The finished mask group (still current) becomes a soft-mask record at the
// front of the state's list with id 0, or none when it changes nothing.
int transBuildSoftMask(VmContext* ctx, TransState* state, TransGroup* group);
// The regions of a group ending under the current soft mask, cut along its patches.
int transSplitBySoftMask(VmContext* ctx, TransState* state, TransGroup* group);
// A fill through the current soft mask, once per patch it meets; the current
// paint's colour words are those of full opacity. Takes over the shape.
int transPaintFillThroughMask(VmContext* ctx, TransState* state, ShapeObj* shape, int strokeIndex);
// Object marks through the current soft mask: added once per patch they meet,
// limited to that patch, the patch's alpha folded into the fill opacity. A
// glyph-run object without glyphs is a fill of its plain shape.
int transPaintMaskThroughMask(VmContext* ctx, TransState* state, MaskObject* mask);
int transPaintGlyphsThroughMask(VmContext* ctx, TransState* state, GlyphRunObject* run);
int transPaintRasterThroughMask(VmContext* ctx, TransState* state, RasterObject* raster);

// The region compositor. render gets the finished top layer of every pass,
// repaint every node flagged for direct repainting, bottom to top. In the
// state's raster mode a group that is not a soft-mask group reads its group
// raster back as the backdrop and stores each pass into it instead.
using TransRenderFn = int (*)(VmContext* ctx, TransState* state, TransRegion* region, PaintNode* clipNode,
                              CompositeLayer* top, CompositeContext* cc, void* user);
using TransRepaintFn = int (*)(VmContext* ctx, TransState* state, TransRegion* region, PaintNode* node, void* user);
int transCompositeRegion(VmContext* ctx, TransState* state, TransRegion* region, TransRenderFn render,
                         TransRepaintFn repaint, void* user, int bitsPerComponent);
// The resolution settings in force: the page device's resolutions and screen
// cell, and the user parameters.
CompositeResolution transCompositeResolution(VmContext* ctx);
// The state's raster mode and current group decide an accumulating
// placement (a null state: never).
int transCompositePlacement(const TransState* state, const TransRegion* region, const CompositeResolution& resolution,
                            CompositePlacement* out);

// Emitting: the render and repaint callbacks of the device (user is the
// transparency device's node; everything goes to the devices below it).
int transEmitRegion8(VmContext* ctx, TransState* state, TransRegion* region, PaintNode* clipNode, CompositeLayer* top,
                     CompositeContext* cc, void* user);
int transEmitRegion16(VmContext* ctx, TransState* state, TransRegion* region, PaintNode* clipNode, CompositeLayer* top,
                      CompositeContext* cc, void* user);
int transRepaintNode(VmContext* ctx, TransState* state, TransRegion* region, PaintNode* node, void* user);
// Paints the region's object for the node in the node's colour to the device
// below; composited says the colour is a composite result (always painted).
int transPaintDirect(VmContext* ctx, TransState* state, TransRegion* region, PaintNode* node, DeviceNode* below,
                     int composited);

// Tiles: the grid, its statistics, areas and passes.
int transTileGridInit(VmContext* ctx, TransState* state, int32_t originX, int32_t originY, int32_t columns, int32_t rows,
                      int32_t log2Width, int32_t log2Height);
void transTileGridFree(VmContext* ctx, TransState* state);
int transSetTileArea(VmContext* ctx, TransState* state);
// clip is the graphics-state clip (none: unclipped); weight a tiling pattern's cell count, 0 for other marks.
void transTileNoteBounds(TransState* state, int32_t column, int32_t row, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                         int shading, const ShapeObj* clip);
int transTileNoteShape(VmContext* ctx, TransState* state, ShapeObj* shape, uint32_t markFlags, int shading,
                       int32_t weight, ShapeObj* clip);
// paintKind 2 is a stroke, its box widened by the half line widths.
int transTileNotePath(VmContext* ctx, TransState* state, PathObj* path, int paintKind, uint32_t markFlags, int shading,
                      int32_t weight, ShapeObj* clip, float halfWidthX, float halfWidthY);
int transTileAddRect(VmContext* ctx, ShapeObj** accumulated, TransState* state);
int transTileGrow(VmContext* ctx, ShapeObj** accumulated, TransState* state);
int transForwardObject(VmContext* ctx, TransState* state, TransRegion* region, PaintNode* node, DeviceNode* below);
// node is the transparency device's node.
int transRenderRegion(VmContext* ctx, TransState* state, TransRegion* region, DeviceNode* node);
// The clip a region renders under: none (a single flat paint, or resolved
// glyphs whose boxes match their rectangle), its shape, the tile area, or
// the rectangle written to rect (x0, y0, x1, y1).
enum class RegionClip { None, Shape, Area, Rect };
RegionClip transRegionClipKind(const TransState* state, const TransRegion* region, int32_t rect[4]);
// The next area to render: the last marked tile row's first unpainted tile,
// grown over its neighbours, becomes the area clip and the state's tile box;
// found 0 (and no area) when every marked tile is painted.
// Whether marks landed in the tile (counted or not).
bool transTileHasMarks(const TransTileRecord& tile);
int transNextPendingTile(VmContext* ctx, TransState* state, int* found);
// Renders the page group of the tile area, resets and picks the next area;
// more (when given) receives whether another pass follows, else control 14 tells the device below.
int transEndTilePass(VmContext* ctx, TransState* state, int* more, DeviceNode* node);

// What the graphics state holds of the page's content while a tile area's
// regions are rendered: the paint-parameter block (zeroed: no overprint,
// stroke or flatness setting of the content applies to the composited
// output) with its overprint lanes, and bit 31 of the page device's mode
// word (cleared). The devices below are told with 0x14012 that the marks
// that follow go straight to their bands, and with 0x14013 when they are
// over.
constexpr size_t kPassParamBytes = 80;  // the block's bytes (checked where it is copied)
struct TransPassSnapshot {
    alignas(8) uint8_t params[kPassParamBytes];
    uint64_t laneMask;
    struct PageDeviceRecord* page;  // whose mode bit was cleared, or none
    uint32_t pageMode;
    uint8_t taken;
};
// Saves and clears; an error of the devices' answer is returned, and the
// snapshot is still to be put back.
int transPassSnapshotTake(VmContext* ctx, TransState* state, TransPassSnapshot* snapshot, DeviceNode* below);
// Puts back what Take saved; 0x14013 goes down only when error is 0. The
// first error (error, else the devices' answer) is returned.
int transPassSnapshotPut(VmContext* ctx, TransState* state, TransPassSnapshot* snapshot, DeviceNode* below, int error);

// Mark paint set-up: the current paint from the graphics-state colour and the
// alpha state (stroke sets the stroke flag); an implicit group opened for
// the mark sets mark flag [8], and the caller ends it after the mark.
int transSetMarkPaint(VmContext* ctx, TransState* state, float opacity, int opaque, int allowGroup, int stroke);
int transSetObjectPaint(VmContext* ctx, TransState* state, float opacity, int opaque, int stroke);
// graphicsOverprint: bit 0x1 fill overprint, 0x100 overprint mode 1.
void transInitInkRecord(InkRecord* ink, const ColourRecord* colour, uint32_t graphicsOverprint);
int transNoteColorant(VmContext* ctx, TransState* state, InkRecord* ink, VmValue name);
// The channel of a colourant in the current group, or -1.
int32_t transColorantChannel(VmContext* ctx, TransState* state, VmValue colorant);

// Covered-pixel runs of a region over the composite image's pixel box (the
// context's image matrix maps its pixels to the device): into cc->runList,
// or none when every pixel counts.
int transImageOutlineSpans(VmContext* ctx, CompositeContext* cc, const TransRegion* region, int32_t x0, int32_t y0,
                           int32_t x1, int32_t y1);
void maskSetRun(uint8_t* mask, int32_t width, int32_t height, int32_t row, int32_t x0, int32_t x1);

// Glyph runs and masks as object paints.
// The run takes over textData (memAlloc'd, textLength bytes), also on failure.
GlyphRunObject* transGlyphRunNew(VmContext* ctx, TransState* state, const GlyphPlacement* glyphs, int32_t count,
                                 ShapeObj* area, uint8_t* textData = nullptr, uint32_t textLength = 0);
void transGlyphRunsFree(VmContext* ctx, TransState* state);
int transGlyphRunShape(VmContext* ctx, TransState* state, GlyphRunObject* run, ShapeObj** out);
// The union of a glyph-run paint's glyph outlines, each moved to its place:
// a path (one reference) in *out, or none when the glyphs keep no outlines.
int transGlyphRunOutline(VmContext* ctx, TransState* state, const PaintNode* node, PathObj** out);
// The span shape of an object paint (one reference), limitcheck for other kinds.
int transObjectShape(VmContext* ctx, TransState* state, const PaintNode* node, ShapeObj** out);
int transAddShapeObject(VmContext* ctx, TransState* state, int32_t kind, void* object, ShapeObj* area, PaintNode* paint);
int transCompositeObjectPaint(VmContext* ctx, TransState* state, TransGroup* source, TransGroup* target,
                              TransRegion* region, int32_t kind, void* object, PaintNode* paint, int32_t blend);
int transPushObjectPaint(VmContext* ctx, TransState* state, TransGroup* source, TransGroup* target, TransRegion* region,
                         int32_t kind, void* object, int knockoutReplace, PaintNode* paint, int32_t blend);
// One paint of any kind composited into a region: over a group marker on top it
// takes the marker's place; flat, object, raster and intersection paints each
// their own way (an object already on the stack gets the paint composited in
// and is marked visited); markers and soft-mask references add nothing.
int transCompositePaint(VmContext* ctx, TransState* state, TransGroup* source, TransGroup* target, TransRegion* region,
                        PaintNode* paint, int32_t blend);
// A paint of a wrapped group's region, just put back on the region's stack:
// an intersection paint on the region for every object paint of the backdrop
// region it overlaps there (unresolved overlaps of the backdrop the new one
// covers are dropped).
int transResolveObjectIntersections(VmContext* ctx, TransState* state, TransGroup* group, TransRegion* region,
                                    TransRegion* backdrop, PaintNode* paint);

// Raster objects built for images: the samples a raster keeps (zero-filled,
// rows of the kept columns, one sample per colour channel) are filled by the
// image rows that follow. clip is the image's clip shape; clipToGState also
// clips to the graphics-state clip and keeps a sample of margin.
int transBuildRasterObject(VmContext* ctx, TransState* state, const ImageRecord* image, ShapeObj* clip,
                           int clipToGState);

// The tiles (null bitmaps skipped) whose bitmap box meets the tile area, with
// the shape clipped to the area (and the graphics-state clip when regions are
// kept): 10 when nothing is to be recorded (no tile and no data, or a shape
// that leaves nothing), rangecheck for a negative or huge count.
int transPushTileList(VmContext* ctx, TransState* state, const GlyphPlacement* tiles, int32_t count, void* data,
                      ShapeObj* shape);
void transTileListsFree(VmContext* ctx, TransState* state);

// Group rasters: device-resolution rasters of 16-bit pixels {alpha, shape, 0,
// 0, colour words} that groups accumulate into, one per group at most.
enum : uint32_t { GRR_USED = 0x1, GRR_TAKEN = 0x2 };
struct GroupRaster {
    GroupRaster* next;
    GroupRaster* back;
    uint32_t flags;
    ShapeObj* coverage;   // the device area stored so far (one reference)
    ShapeObj* coverage2;
    RasterObject* raster;
    int32_t x0, y0;       // the box of its pixels
    int32_t wordsPerPixel;
    size_t capacity;      // bytes of samples it has room for
};
int transGroupRasterNew(VmContext* ctx, TransState* state);
GroupRaster* transGroupRasterAcquire(VmContext* ctx, TransState* state);
// box (x0, y0, x1, y1) or none for the tile area.
int transGroupRasterResize(VmContext* ctx, TransState* state, GroupRaster* raster, const int32_t* box);
void transGroupRasterDropShapes(VmContext* ctx, GroupRaster* raster);
// The source raster's pixels within the shape's box copied into the state's
// immediate-mode group raster, sized to that box: its raster object, or none
// when no raster can be had.
RasterObject* transGroupRasterSnapshot(VmContext* ctx, TransState* state, GroupRaster* source, ShapeObj* shape);
// The layer of a composite image stored into the raster over the shape: each
// device pixel takes the composite pixel its centre maps into (pixels mapping
// outside the image are left alone). undefinedresult for a singular matrix.
int transRasterStoreLayer(VmContext* ctx, ShapeObj* shape, const CompositeImage* image, CompositeLayer* layer,
                          int32_t componentCount, GroupRaster* raster);
void transGroupRastersFree(VmContext* ctx, TransState* state);
int transGatherBackdropSamples(VmContext* ctx, TransState* state, TransGroup* target, TransGroup* group, ShapeObj* shape,
                               int* found);
int transCopyGroupSamples(VmContext* ctx, TransState* state, TransGroup* target, TransGroup* source, ShapeObj* shape);
