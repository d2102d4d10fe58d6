// "@dlist": a device that records every painting call it receives into a
// display-list store (records in spill files), and the replay of what it
// recorded into the chain below a node.
#pragma once

#include "dlrecord.h"
#include "forms.h"

// A run of consecutive mark records (fills, strokes, dots, lines, glyph
// runs) and colour records, which change nothing a later record reads but
// the colour in force and the path or shape a repeat record names: a
// playback whose clip lies wholly beside the rows the marks can reach (`y0`
// to `y1`, device rows before the playback's offset) jumps from `start` to
// `end`, reading only the last path, shape and colour records of the run
// (offsets and ordinals; -1 none): the colour is set, the path and shape
// kept for repeats.
struct DlistSpan {
    uint64_t start, end;  // record-stream offsets
    int32_t first, last;  // ordinals: the first record and the one after the run
    float y0, y1;
    int64_t lastPath, lastShape, lastColour;
    int32_t lastPathOrdinal, lastShapeOrdinal, lastColourOrdinal;
    // The run holds form records and cell notices: jumped over only into
    // devices that take no part in them.
    int32_t notices;
};

// The box of a list an erase fill emptied: far outside any page, the
// wrong way round.
inline constexpr float kEraseBoxMin = 2.0498707e9f;

// The display-list object of "@dlist": the recorded-list header (its element
// table stays empty), the store and the recorder's state.
struct DlistObject {
    DlList list;
    DlStore store;
    // Set by setPath / setShape for the next mark (counted).
    PathObj* keptPath;
    int32_t keptRule;
    ShapeObj* keptShape;
    // The path and shape of the last path and shape records (counted): a mark
    // with the same one writes a repeat record.
    PathObj* lastPath;
    ShapeObj* lastShape;
    // The colour last written (its space the one of the graphics state, not counted),
    // and the stroke parameters last written.
    ColourRecord lastColour;
    int32_t hasLastColour;
    GsStrokeParams written;
    uint32_t writtenOverprint;
    uint32_t controlWord;  // control 0x1000A
    int32_t emptyParamsWritten;  // the parameter block last written held nothing (page lists)
    int32_t pageId;        // of a page list, -1 for "@dlist"
    // Where the samples of every recorded image lie (the store rewrites them
    // while it lives), and the row sizes of the image being recorded.
    struct DlistImage* images;
    int32_t imageRowBytes, imageMaskRowBytes;
    // The record index, in record order (its last span still open to marks
    // that follow on).
    DlistSpan* spans;
    int32_t spanCount, spanCapacity;
    // The device boxes radial blend records cut their raster windows to:
    // the clip's when each was recorded, by record ordinal.
    struct DlistBlendBox* blendBoxes;
    int32_t blendBoxCount, blendBoxCapacity;
    // Images whose rows their producer makes again at each playback (a page
    // list keeps the producer, not the rows), by the image record's ordinal,
    // and the ordinal of the image record written last.
    struct DlistRowSource* rowSources;
    int32_t rowSourceCount, rowSourceCapacity;
    int32_t imageOrdinal;
    int32_t rowSourcesOn;
    // Band walks of the page playing now: what a walk's own state changes
    // send here (the restore after each band) is not recorded.
    int32_t walks;
    // The name the list was made under (dlCreate; null otherwise).
    char* name;
};

// Recorder flags, in the store's flag word.
enum : uint32_t {
    DLIST_EMPTYCLIP = 0x2,
    DLIST_NOTHING = 0x8,
    DLIST_SAMEPATH = 0x10,
    DLIST_SAMESHAPE = 0x20,
    DLIST_HALFTONEPENDING = 0x40,
    DLIST_UNCULLED = 0x100,     // the next image plays whole in every band (control 0x14007)
    DLIST_ERASECOLOUR = 0x400,  // the colour last recorded was the erase colour
    DLIST_COLOURPENDING = 0x8000,
    DLIST_NOCLIPS = 0x80000,
};

// The block of control 0x10A0F at playback: a paint-colour record's colour
// and its final word (the recorder's argument); all zero in front of a form
// record played from the arena.
struct DlPaintColourBlock {
    ColourRecord colour;
    uint64_t word;
};

extern const DeviceDescriptor kDevDList;

// Adds "@dlist" to the device table (after formsRegister, before vmInitialise).
void dlistRegister();
// The open procedure of a page list's device: the node's object is a list
// like "@dlist"'s, with one of the context's 32 page ids (limitcheck when all
// are taken, nothing made) and an arena of the given bytes (0: none).
int dlistOpenPage(VmContext* ctx, DeviceNode* node, uint64_t arenaBytes);
// What a page list is made from (dlCreate): its name, the caller's memory
// (null: none), the spill files' buffer size, the options and two sizes.
// With DLCREATE_OWN_ARENA the list allocates its arena: half of what the
// context's render budget leaves past the reserve (sizeB, 16384 when below 8)
// and sizeA, shrunk by a tenth while it cannot be had and stays above 16384.
// Otherwise the arena is the caller's memory of sizeA bytes, or without
// memory one of sizeA bytes the list allocates (0: records go to the spill
// files).
struct DlCreateParams {
    const char* name;
    void* memory;
    int32_t bufferSize;
    uint8_t options;
    uint64_t sizeA, sizeB;
};
enum : uint8_t { DLCREATE_OWN_ARENA = 0x1 };
// The arena an own-arena list asks for under a render budget (0: none).
uint64_t dlOwnArenaBytes(int64_t budget, uint64_t sizeA, uint64_t sizeB);
// Makes a page list as the params ask and makes it the node's list (the one
// it had is released): 0, VMerror when no arena can be had, limitcheck when
// the context's 32 page ids are taken.
int dlCreate(VmContext* ctx, DeviceNode* node, const DlCreateParams* params);
// The copy-state procedure of page lists: the destination node's list
// becomes a new one (of its arena size) that continues the source's, with
// its records, image streams, cells, kept objects, index, blend boxes and
// recording state → 0; limitcheck, the destination's list kept, while the
// source records an image or holds images in its arena or row producers.
int dlCopyState(VmContext* ctx, int code, DeviceNode* from, DeviceNode* to);
// The form procedure of page lists: a form record in front of the form's
// marks, which the form's list then plays into the node.
int dlForm(VmContext* ctx, void* form, void* base, void* placement, DeviceNode* node);
// Readies the list for playback by several contexts at once (thread mode 1):
// what playback would otherwise allocate into the list is allocated now by
// the list's context → 0 or an error.
int dlistPrepareShared(VmContext* ctx, DlList* list);
// The object when the list is one of "@dlist", else null.
DlistObject* dlistOf(DlList* list);
// A band walk of the list begins (delta 1) or ends (-1): meanwhile the list
// records none of the clip changes the walk makes.
void dlistWalking(DlList* list, int delta);
// Whether playbacks jump over the runs of the record index (on by default;
// off plays every record, to compare).
void dlistSetIndexUsed(bool used);
// To compare (off by default): image rows culled only for images of samples
// or of a mask alone, by the box of the outline within the clip mapped back
// through the image matrix, one row more each side (two when interpolated).
void dlistSetRowCullingByBox(bool on);
// Whether every device of the chain lets form records and a tile's cell
// notices by untouched, so that a band may jump over runs that hold them.
bool dlistNoticesPassBy(const DeviceNode* chain);
// Whether page lists opened from now on record linear and radial blends as
// blend records (kind 21), painted at playback, rather than as the images
// the default painter makes of them at once (on by default).
void dlistSetBlendRecords(bool on);
// Page lists opened after the call keep the producers of the images that
// offer them (true, the default) or store every image's rows (false, to compare).
void dlistSetRowSources(bool on);
// Tests: whether a kept producer's rows may go straight to the page device as
// cells where the chain would only pass them on (on by default), and the rows
// that went so since the program started.
void dlistSetCellsRoad(bool on);
int64_t dlistCellsRows();
// The replay procedure of "@dlist" objects (the contract of recorded lists'
// replay: 0 cannot replay here, 10 nothing visible, 2 frame pushed, or an error).
int dlistReplay(VmContext* ctx, DlList* list, GsStrokeParams* base, GsStrokeParams* placement, DlFormProc formProc,
                DeviceNode* node);
