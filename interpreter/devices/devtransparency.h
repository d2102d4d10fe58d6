// The transparency devices: "@transparencyfront" (top of the chain: the
// front-end analysis of painted areas and groups, spot collection),
// "@transparencyfront2" (glyph text data and the colorant query) and
// "@transparency" (the back end that records fills, strokes, glyph runs and
// images into the compositor), with the state the three share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices.h"

struct GlyphPlacement;

// The block of control 0x14001.
struct TransparencyParams {
    uint8_t alphaIsShape;
    uint8_t textKnockout;
    uint8_t needFlags;  // bit 0 fills, bit 1 strokes need compositing, bit 2 non-separable blend
    uint8_t pad;
    int32_t blendMode;  // 0 Normal ... 15 Luminosity; 18 counts as Normal
    float fillAlpha;
    float strokeAlpha;
    int32_t softMask;  // 0: none
};
static_assert(sizeof(TransparencyParams) == 20, "the control block is 20 bytes");

// One cell of the tile grid.
struct TransparencyTile {
    uint32_t objectCount;
    uint32_t imageCount;
    uint32_t word;
    uint8_t skip;  // 0: part of the limited region
    int32_t minX, maxX, minY, maxY;
    uint32_t painted;
    uint8_t sequential;
    uint8_t other;
};

// A recorded object of the compositor.
enum : int32_t {
    TR_OBJ_FILL = 0,
    TR_OBJ_STROKE = 1,
    TR_OBJ_LAYER = 2,       // an emitted text layer (its glyph runs)
    TR_OBJ_IMAGE = 3,
    TR_OBJ_IMAGEMASK = 4,
};
struct TransparencyObject {
    TransparencyObject* next;
    int32_t kind;
    uint8_t underMask;
    uint8_t opaque;
    uint16_t pad;
    int32_t alpha;       // 1/32768
    uint32_t flags;      // 0x1000: stroke in a group with flag 0x10
    ShapeObj* shape;     // counted, or none
    int32_t glyphCount;  // layers: glyphs recorded
    struct TransparencyImage* image;  // images: the samples (owned)
};

struct TransparencyGroup {
    TransparencyGroup* parent;
    TransparencyGroup* pageNext;  // every group of the page
    int32_t a, b, kind;           // kind 33 knockout text group, 1 text group, 0 implicit, 6 page group
    uint32_t model;               // colour-model code (4 CMYK, 3 RGB, 1 Gray; bit 0x10000 a variant)
    int32_t components;
    uint8_t flags;                // 1 non-isolated text, 8 soft mask, 0x10 knockout strokes
    uint8_t engineGroup;          // a group of the region engine stands for it
    uint8_t patternGroup;         // opened by a pattern paint: outerParams return at its end
    uint8_t textKnockoutGroup;    // a text object's knockout group: outerParams return at its end
    TransparencyObject* objects;
    TransparencyObject** tail;
    int32_t objectCount;
    void* side;
    size_t sideSize;
    TransparencyParams params;
    TransparencyParams outerParams;
};

// A text layer waiting for more glyph runs.
struct TransparencyTextLayer {
    int32_t kind;        // 0 fill, 1 stroke
    int32_t box[4];      // x0, y0, x1, y1 of the runs so far
    ShapeObj* shape;     // counted: the union of the runs' boxes merged so far (compLayerShape merges the rest)
    int32_t glyphCount;
    // Boxes appended since, each counted: merged in one pass when the shape is read,
    // since merging each into a growing shape cost time in the layer's size per run.
    ShapeObj** runs;
    int32_t runCount, runCapacity;
};

// The samples of a recorded image: rows of rowSize 16-bit words (or bytes).
struct TransparencyImage {
    int32_t kind;        // 0 mask, 1 image, 2 image with mask
    int32_t width, height, components;
    int32_t takesSamples;  // 1: the record keeps the samples inverted (direct layout)
    int32_t converted;     // 1: rows are converted from sourceComponents into the group's, then kept so
    int32_t sourceComponents;
    int32_t deep;          // 1: 16-bit words, 0: bytes
    int32_t marked;        // set by image mode 1 at its end
    size_t rowSize;        // bytes a row takes
    size_t size;
    uint8_t* data;
    float matrix[6];       // image space to device space
};

// The colorants the current paint is simulated to overprint (control 0x10a0f).
struct TransparencyOverprint {
    int32_t mode;           // 0 until the compositor chooses another simulation
    int32_t colorantCount;  // names in colorants
    uint32_t flags;         // bit 2: overprint on, the named colorants kept
    int32_t capacity;
    VmValue* colorants;
};

// The state shared by the three devices (one per "@transparency" node).
struct TransparencyState {
    uint32_t flags;  // bit 0 front active, bits 1-2 image outcome, bit 3 general image-mask layers
    TransparencyParams params;
    float groupFillAlpha, groupStrokeAlpha;
    uint8_t opaqueFill, opaqueStroke, directFill, directStroke;
    uint8_t noneColour;
    uint8_t objectFlags;
    uint8_t imageMode;
    uint8_t imageNotice;
    uint8_t implicitGroupOpen;
    uint8_t textDepth, layerPending, knockoutGroupOpen;
    TransparencyTile* tiles;
    int32_t columns, rows, tileWidth, tileHeight;
    uint32_t columnShift, rowShift;
    int32_t originX, originY;
    PathObj* pendingPath;
    uint32_t pendingRule;
    ShapeObj* pendingShape;
    int32_t firstRow, lastRow, currentColumn, currentRow;
    int32_t window[4];     // band window x0, y0, x1, y1
    ShapeObj* bandRegion;  // counted: the band being rendered, or none
    ShapeObj* limitedRegion;
    int32_t fragmentMapThreshold;
    TransparencyGroup* groups;
    TransparencyGroup* currentGroup;
    TransparencyTextLayer* pendingLayer;
    TransparencyImage* currentImage;
    int32_t paintAlpha;    // the current paint: alpha in 1/32768
    uint8_t paintOpaque;
    uint32_t pageGroupModel;
    int32_t pageGroupComponents;
    uint32_t deviceModel;
    int32_t deviceComponents;
    VmValue renderingIntent;  // a system name
    int32_t allColorantsPresent;
    int32_t modelIds[11];     // answers to 0x10a03 ... 0x10a0c and 0x10a10 (-1: none)
    int32_t pageGroupRequested, pageGroupA, pageGroupB;
    int32_t pageActive;
    int32_t patternKind, patternFillMode;
    int32_t imageDropped;
    uint32_t imageKind;
    int32_t imageRowFirst, imageRowEnd, imageColumnOffset;
    size_t imageRowSize, imageCursor;
    uint16_t* captureBuffer;
    uint8_t capture;
    uint8_t imageDown;  // the current image goes to the devices below as well
    uint8_t markDown;   // the mark being recorded was painted below already
    uint8_t engineImage;  // the current image goes into the region engine as a raster
    uint8_t engineImageFrom;  // its rows' components when they are converted to the group's, else 0
    // Converted through the chain's colour management: its profile indices, the group's model, interpolation.
    uint8_t engineImageChain;
    uint8_t engineImageInterpolate;
    int32_t engineImageSource, engineImageDestination;
    uint32_t engineImageDestinationModel;
    uint8_t engineImageDown;  // that image goes below as well: the engine keeps it for later marks to blend over
    // Opaque marks of one paint in a row (a pattern's cells), held to go into
    // the engine as one shape: the paint (the engine's, copied), the group
    // they paint in, their kind and their shapes (counted), or none.
    struct PaintNode* batchPaint;
    void* batchGroup;
    int32_t batchKind;
    int32_t batchCount, batchCapacity;
    ShapeObj** batchShapes;
    struct TransparencyImage* engineMask;  // the mask rows of such an image with a mask (kind 2), owned
    uint64_t keptImageBytes;  // samples of such images the engine holds since the page or the last flush
    uint8_t patternPaintPending;  // a pattern paint into the back end has not opened its group yet
    uint8_t imageViaPattern;      // the current image mask is painted by the pattern device into the back end
    int32_t captureComponents;
    int32_t directMode;
    uint32_t spotCollection;
    int32_t spotCount;
    VmValue* spots;        // the page's spot colorant names (spotCount of spotCapacity)
    int32_t spotCapacity;
    uint8_t* glyphTextData;
    uint32_t glyphTextLength;
    uint8_t glyphTextInRun;  // the glyphs being recorded came with a block, which their run took
    int32_t limitedRegionWanted;
    uint32_t captureHold;
    int32_t nesting;
    uint32_t currentTileSequential;
    uint8_t* rowCapture;   // one image row, image mode 2 with a capture buffer
    size_t rowCaptureSize;
    void* argument9;
    void* block15;
    struct TransState* engine;  // the region engine the marks also go into (owned)
    DeviceNode* node;           // the "@transparency" node the state belongs to
    // A page run in tile passes (direct mode, asked for through control
    // 0x1401F): the first pass only counts the marks into the tiles, each
    // further pass paints one tile area, under a clip of its rows.
    uint8_t tilePasses;         // the page runs in tile passes
    uint8_t tileAreaClipped;    // a clip save of the pass's rows is in force
    int32_t tilePass;           // painting passes begun
    int32_t tileAreaTop;        // first row of the area painted last (the next pass paints above it)
    uint32_t tileComplexityLimit;  // of the tile areas, 0 the default
    uint32_t tileAreaNesting;   // the graphics state's nesting under that clip save
    // Below a page list the list's recording counts the marks; a band with
    // tile areas is played once per area, each play under the clip of its
    // area, the last one's the rows no area took.
    uint8_t bandTiles;          // the page's bands are played in tile areas
    uint8_t bandAreaNext;       // the band's flush chose the next play's area
    int32_t bandPlays;          // plays of the current band so far
    int32_t bandRows[2];        // the current band's rows
    ShapeObj* bandClip;  // the clip of the band's next play, none for the whole band
    ShapeObj* bandLeft;  // the band's rows no play painted yet, none when none
    // An output below that keeps text (its answer to 0x14023 at the open)
    // gets each glyph run again in the replacement colour, Separation "None".
    uint32_t textPreservation;
    struct ColourRecord* replacementColour;  // owned, made with the answer
    int32_t colourSwapped;  // -1 until the first page start; 1 while the copy goes down
    TransparencyOverprint overprint;
};

// The three descriptors (built-ins once transparencyDevicesRegister ran).
extern const DeviceDescriptor kDevTransparencyFront;
extern const DeviceDescriptor kDevTransparencyFront2;
extern const DeviceDescriptor kDevTransparency;
void transparencyDevicesRegister();

// Installs the three devices as the installers must: "@transparency" below
// the first node carrying 0x8000 (replacing an earlier one there), else on
// top in direct mode; then the two fronts. Nothing when any name resolves to
// "@null".
int trInstallDevices(VmContext* ctx);

// The tile geometry of one axis: width (or height) target and doubling rules.
struct TrTileAxis {
    int32_t size;   // tile width
    uint32_t shift;
    int32_t count;  // tiles along the axis
};
// parameter: "TransparencyTileWidth" (-1 the page, 0 one inch, else inches);
// forcePage: direct mode on the x axis.
TrTileAxis trTileAxis(int32_t pageSize, float resolution, int32_t parameter, bool forcePage, bool capAtParameter0,
                      bool autoSize, bool sequential, bool single);

// The tile grid of the state (nothing when it exists).
int trSetupTileGrid(VmContext* ctx, TransparencyState* st, DeviceNode* node);
// Control 0x14017: 0 present, rangecheck absent.
int trSeparationInBlendSpace(VmContext* ctx, TransparencyState* st, VmValue name, DeviceNode* node);
// Lists the Separation or DeviceN colorants of the colour that are neither
// process colorants nor listed yet (reason 1 lists nothing); 0 or VMerror.
int spotRegisterColorants(VmContext* ctx, TransparencyState* st, const ColourRecord* colour, int reason);
// Empties the spot list.
void spotListReset(VmContext* ctx, TransparencyState* st);
// Flushes a pending text layer into the current group.
int trFlushTextLayer(VmContext* ctx, TransparencyState* st, DeviceNode* node);
// The state of the first "@transparency" node of the chain, or none.
TransparencyState* trFindState(VmContext* ctx);
// Whether direct-mode pages run in tile passes where the page's runner can
// run them again (the PDF page runner), and the complexity limit their tile
// areas grow within (0: the default, 200). Process-wide; on by default.
void trSetTilePasses(bool on, uint32_t complexityLimit);
// Painting passes of tile areas begun in this process.
uint64_t trTilePassesBegun();
// Sets the band being rendered (x0, y0, x1, y1 in pixels), or clears it with null.
int trSetBandRegion(VmContext* ctx, TransparencyState* st, const int32_t* rect);
