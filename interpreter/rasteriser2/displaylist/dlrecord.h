// The record stream of a display-list store: 32-bit headers (kind in the low
// byte) and bodies of 4-byte multiples, native byte order, interpreter values
// as raw words. Writers append a record in chunks and count it only once it
// is whole; readers never pass the end of what was written.
#pragma once

#include "colour.h"
#include "devices.h"
#include "dlstore.h"

struct PathObj;
struct ShapeObj;
struct GsStrokeParams;
struct DashBlock;
struct ParamBlock;
struct ParamEntry;
struct DlRecReader;

enum : uint8_t {
    dlKindNop = 0,
    dlKindColour = 1,
    dlKindOverprint = 2,
    dlKindHalftone = 3,
    dlKindTransfer = 4,
    dlKindPath = 5,
    dlKindPathAgain = 6,
    dlKindShape = 7,
    dlKindShapeAgain = 8,
    dlKindFlatness = 10,
    dlKindStrokeParams = 11,
    dlKindDot = 13,
    dlKindLine = 14,
    dlKindClipRestore = 15,
    dlKindGlyphs = 17,
    dlKindParamBlock = 18,
    dlKindImage = 19,
    dlKindForm = 20,
    dlKindBlend = 21,
    dlKindSaveRestore = 24,
    dlKindControl = 25,
    dlKindMarker = 26,
    dlKindControlColour = 27,
};
// Short forms the recorder and the players use.
enum : uint8_t {
    DLR_NOP = dlKindNop,
    DLR_COLOUR = dlKindColour,
    DLR_OVERPRINT = dlKindOverprint,
    DLR_HALFTONE = dlKindHalftone,
    DLR_TRANSFER = dlKindTransfer,
    DLR_PATH = dlKindPath,
    DLR_REPEATPATH = dlKindPathAgain,
    DLR_SHAPE = dlKindShape,
    DLR_REPEATSHAPE = dlKindShapeAgain,
    DLR_FILLSCALARS = dlKindFlatness,
    DLR_STROKEPARAMS = dlKindStrokeParams,
    DLR_DOT = dlKindDot,
    DLR_LINE = dlKindLine,
    DLR_CLIPRESTORE = dlKindClipRestore,
    DLR_GLYPHS = dlKindGlyphs,
    DLR_PARAMBLOCK = dlKindParamBlock,
    DLR_IMAGE = dlKindImage,
    DLR_FORM = dlKindForm,
    DLR_SAVERESTORE1 = dlKindBlend,  // a blend, or a save or restore with another second byte
    DLR_SAVERESTORE = dlKindSaveRestore,
    DLR_CONTROL = dlKindControl,
    DLR_NOP26 = dlKindMarker,
    DLR_PAINTCOLOUR = dlKindControlColour,
};
// Blend forms of kind 21 (its header's second byte); any other second byte
// makes kind 21 a save or restore.
enum : uint8_t { DLB_LINEAR = 22, DLB_RADIAL = 23 };
// Paint operations of kinds 5 to 8 (the header's second byte).
enum : uint8_t { dlOpFill = 9, dlOpStroke = 12, dlOpClip = 15, dlOpClipReset = 16 };
enum : uint8_t { DLOP_FILL = dlOpFill, DLOP_STROKE = dlOpStroke, DLOP_CLIP = dlOpClip, DLOP_CLIPREPLACE = dlOpClipReset };

// True for the kinds of the table; any other kind read back stops playback.
bool dlRecKindKnown(uint32_t kind);

// Writing: begin, any number of chunks, then commit (counts it) or abort
// (takes back what was appended of it).
struct DlRecMark {
    int64_t bytes;
};
DlRecMark dlRecBegin(const DlStore* store);
int dlRecPut(VmContext* ctx, DlStore* store, const void* bytes, uint64_t length);
// Bytes then padding to a multiple of 4.
int dlRecPutPadded(VmContext* ctx, DlStore* store, const void* bytes, uint64_t length);
void dlRecCommit(DlStore* store);
int dlRecAbort(VmContext* ctx, DlStore* store, DlRecMark mark);

// The writers of the records that carry no colour, parameter or image state.
int dlRecWriteOverprint(VmContext* ctx, DlStore* store, uint32_t gsFlags);
int dlRecWriteFillScalars(VmContext* ctx, DlStore* store, const float* flatness, const float* smoothness);
int dlRecWriteDot(VmContext* ctx, DlStore* store, float x, float y);
int dlRecWriteLine(VmContext* ctx, DlStore* store, float x0, float y0, float x1, float y1);
// The one-word marker (kind 26) a display-list break leaves ahead of its control record.
int dlRecWriteMarker(VmContext* ctx, DlStore* store);
int dlRecWriteClipRestore(VmContext* ctx, DlStore* store, uint32_t levels);
int dlRecWriteSaveRestore(VmContext* ctx, DlStore* store, uint8_t kind, uint32_t operand);
int dlRecWriteControl(VmContext* ctx, DlStore* store, uint32_t code, const void* data, uint32_t size, uint64_t word);
int dlRecWriteRepeatPath(VmContext* ctx, DlStore* store, uint8_t op, uint8_t rule, uint8_t extra);
int dlRecWriteRepeatShape(VmContext* ctx, DlStore* store, uint8_t op, uint8_t extra);
int dlRecWriteShape(VmContext* ctx, DlStore* store, uint8_t op, uint8_t extra, ShapeObj* shape);
// A transfer record of n values (procedures or functions, kept) and their
// indices; n = 0 is the bare header.
int dlRecWriteTransfer(VmContext* ctx, DlStore* store, const VmValue* values, const uint16_t* indices, uint32_t n);
// A glyph-mask record: the run's vertical bounds and g entries {x, y, glyph address}.
struct DlRecGlyph {
    int32_t x, y;
    uint64_t glyph;
};
static_assert(sizeof(DlRecGlyph) == 16, "glyph entries are 16 bytes");
int dlRecWriteGlyphs(VmContext* ctx, DlStore* store, int32_t y0, int32_t y1, const DlRecGlyph* entries, uint32_t g);
// A stroke-parameter record of the fields the change mask names (the masks
// of the stroke-parameter comparison): matrix 0x400, line flags 0x1 to 0x8,
// flatness 0x10, smoothness 0x2000, miter limit 0x20, line width 0x40, dash 0x100.
int dlRecWriteStrokeParams(VmContext* ctx, DlStore* store, uint32_t changes, const GsStrokeParams* params,
                           const DashBlock* dash);
// A path record; the heap words of glyph segments go into the kept-object
// table, those a restore may take first (pathGlyphTransient) written as
// segments that only mark their glyphs' places. `shared` is the
// shared-context mode (no reference count written).
int dlRecWritePath(VmContext* ctx, DlStore* store, uint8_t op, uint8_t rule, uint8_t extra, PathObj* path, bool shared);

// The body of a halftone record (kind 3): a 16-byte head, then one 80-byte
// entry per screen. The built screens themselves go to the store's screen
// index (dlStoreAddScreen), one cell per screen id.
struct DlHalftoneHead {
    uint32_t runtime[2];    // the object's count and attributes: written 0, set at playback
    uint8_t objectType;
    uint8_t halftoneType;   // the HalftoneType the record was made from
    uint8_t count;          // screens
    uint8_t spare;
    int32_t identity;
};
static_assert(sizeof(DlHalftoneHead) == 16, "the halftone head is 16 bytes");
struct DlHalftoneEntry {
    int32_t screenId;       // INT32_MIN: the component had no built screen
    uint8_t kind, accurate, supercell, quadrant;
    VmValue colorant;       // the key of the cached screen
    VmValue transfer;       // kept
    VmValue spot;           // kept
    float actualFrequency, actualAngle, requestedFrequency, requestedAngle, offset45;
    int32_t width, height, width2, height2;
    uint8_t fits, flush, spare[2];
    uint64_t links;         // run-time: written 0
};
static_assert(sizeof(DlHalftoneEntry) == 80, "a halftone screen entry is 80 bytes");

// A halftone record (kind 3) of a halftone record (null: no halftone, no
// entries) and its dictionary (a 64-bit value after the entries, header bit 8,
// when it is an object). Every built screen of the record is added to the
// store's screen index first; a component whose screen is not built is
// written without one, so that it plays without one, as it painted.
int dlRecWriteHalftone(VmContext* ctx, DlStore* store, VmValue halftone, VmValue dict);
// A colour record (kind 1) or paint-colour record (kind 27) of the colour:
// its family, space, pattern and the value block of the colour record, the
// DeviceN colorant arrays, the colorant name, attributes, profile words and
// the recorder's argument. Every heap word is kept; the space is kept as given
// (the caller passes a copy that survives restore). A kind-27 record without
// a colour is the bare header with the tail (-1, argument 0).
int dlRecWriteColour(VmContext* ctx, DlStore* store, uint8_t kind, const ColourRecord* colour, uint32_t argument);

// An image record (kind 19): the image as the chain described it, where its
// samples lie (for an image in the arena, its place, which must live as long
// as the store) and, for sampled images, its colour. Colour keys follow as
// one value per component (header bit 25) and their ranges likewise (bit 26);
// a palette passed with the rows is not written (the rows hold its colours).
// `unculled`: the image plays whole in every band (header bit 9), as control
// 0x14007 asks for the image after it.
int dlRecWriteImage(VmContext* ctx, DlStore* store, const ImageRecord* image, const DlImagePlace* place,
                    bool unculled = false);

// A blend record (kind 21, form DLB_LINEAR or DLB_RADIAL): the blend call's
// arguments, its colour (as an image's; heap words kept, the caller passes a
// copy that survives restore) and its samples: count x components x bits / 8
// bytes for packed samples (kind 8), else a start and an increment (two
// floats) per component. The radial call's shape travels in the header's top
// byte and its skip in the radial word. rangecheck for arguments no painter
// takes (no samples, a count below 1, a kind past 8, packed samples of other
// than 8 or 16 bits, a shape past 255 or a skip outside 32 bits).
struct DlRecBlendArgs {
    uint8_t form;
    const void* data;
    int32_t count, kind, pad, bits;
    const ColourRecord* colour;
    const float* matrix;
    int32_t shape;
    int64_t skip;
};
int dlRecWriteBlend(VmContext* ctx, DlStore* store, const DlRecBlendArgs* blend);
// The bytes of a blend's samples; -1 for a call no record holds.
int64_t dlRecBlendBytes(const ColourRecord* colour, int32_t count, int32_t kind, int32_t bits);

// A parameter-block record (kind 18) of the block's slots from `from` (0 for
// the whole block, 12 for its upper slots): every present entry whose mask
// bit is set, with its bytes at the entry's own size.
int dlRecWriteParamBlock(VmContext* ctx, DlStore* store, const ParamBlock* block, int from);
// Slot 10 of a parameter block: a table of 3-byte entries whose rows are
// reached through groups of row pointers, each group followed by a copy of
// its last pointer. Subtype 3: one group of a pointers, rows of b x c
// entries; other subtypes: a groups of b pointers, rows of d x c entries.
// Rows are padded to 4 bytes. A record holds the head and pointers, then the
// rows; read back, the rows follow the head inside the entry.
enum { DL_ROWTABLE_SLOT = 10 };
// A parameter block's fixed slots, the most extra slots and entry bytes a
// record may give, and the object type of an entry.
inline constexpr int32_t kParamFixedSlots = 23;
inline constexpr int32_t kParamMaxExtra = 4096;
inline constexpr int32_t kParamMaxSize = 1 << 24;
inline constexpr uint8_t kParamEntryType = 31;
struct DlRowTable {
    int32_t a, b, c, d;
    int32_t subtype;
    int32_t spare;
    uint8_t* rows[1];  // pointerCount of them
};
// The table's sizes from its counts: false for counts no table has (or past
// the largest entry).
bool dlRowTableSizes(const DlRowTable* t, uint64_t* headBytes, uint64_t* rowCount, uint64_t* rowBytes);
// Points the table's row pointers at the rows that follow its head in the
// entry; with `copy` it first duplicates the entry (head and rows) and
// fixes the copy, which replaces *slot (one reference; the caller still
// holds the original). ioerror when the entry cannot hold its rows, VMerror.
int dlParamBlockFixRows(VmContext* ctx, ParamEntry** slot, bool copy);

// A form record (kind 20, page lists): the recorded list (kept) and the
// paint parameters given with the form call, at their own size.
int dlRecWriteForm(VmContext* ctx, DlStore* store, VmValue form, const GsStrokeParams* params);

// One slot of a parameter-block record read back.
struct DlRecParamSlot {
    int32_t index;
    int32_t size;
    const uint8_t* bytes;
};

// A record read back. Variable parts lie in the reader's buffer and stay
// valid until the next record is read.
struct DlRec {
    uint32_t header;
    // A path's segments and kinds, or a shape's rows and spans, lie in the
    // store's arena (read in place), not in the reader's buffer.
    bool inPlace;
    // A path's or span shape's body not read yet (a reader that leaves
    // bodies): the count and box, or the six words, are.
    bool bodyLeft;
    uint8_t kind;
    uint8_t op, rule, extra;
    float f[6];                 // dot (x, y), line (x0, y0, x1, y1), fill scalars (flatness, smoothness)
    int32_t box[6];             // shape: x0, y0, x1, y1 (rectangle) or x0, x1, y0, y1, R, W (spans)
    bool hasFlatness, hasSmoothness, rectangle;
    int32_t segments;           // path
    float bounds[4];            // path with more than 4 segments (x0, x1, y0, y1)
    const uint8_t* segmentData; // segments x 32 bytes
    const uint8_t* segmentKinds;
    int32_t references;         // of kind-4 segments; -1 when the record had none written (shared mode)
    // Shared mode: the auxiliary list is always there; otherwise only with references.
    int32_t auxCount;
    const uint64_t* aux;
    const int32_t* rows;        // shape: R pairs {first word, word count}
    const int32_t* spans;       // shape: W words
    uint32_t code, size;        // control
    const uint8_t* data;
    uint64_t word;
    uint32_t operand;           // save or restore; clip-restore levels; transfer or glyph count
    const uint64_t* values;     // transfer
    const uint16_t* indices;
    const DlRecGlyph* glyphs;
    // Colour and paint colour: the record as written (DeviceN arrays in the
    // reader's buffer; no references taken) and the recorder's argument;
    // hasColour is false for a kind-27 record made without one.
    ColourRecord colour;
    bool hasColour;
    // Halftone: the head, its entries (in the reader's buffer) and the dictionary.
    struct {
        DlHalftoneHead head;
        const DlHalftoneEntry* entries;
        VmValue dict;
    } halftone;
    struct {
        uint8_t kind, orientation, interpolate[2], maskNotice;
        bool unculled;  // no row is left out for lying beside the band
        int32_t bitsPerComponent, components;
        int32_t width[2], rows[2];
        float matrix[6];
        VmValue intent;
        int32_t decodeCount;
        float decode[64];
        DlImagePlace place;
        const DlImagePlace* arenaPlace;  // the place of an image recorded into the arena
        bool hasKey, hasKeyRange;
        int32_t key[32], keyRange[32];   // colour keys and their ranges, one per component
    } image;
    uint32_t argument;
    struct {
        uint32_t changes;
        float matrix[6];
        uint32_t paintFlags;    // the line-flag bits of the paint flags
        float flatness, smoothness, miterLimit, halfWidth;
        int32_t dashCount;
        float dashOffset;
        const float* dash;
        int32_t dashWord;
    } stroke;
    // Parameter block: extra count, mask and companion word, and its slots
    // (in the reader's buffer, in index order).
    struct {
        int32_t extra;
        uint32_t mask, keep;
        int32_t count;
        const DlRecParamSlot* slots;
    } params;
    // Blend (kind 21 with a blend form): the call's arguments, its samples in
    // the reader's buffer; its colour is `colour`.
    struct {
        uint8_t form;  // 0: kind 21 is a save or restore
        int32_t count, kind, pad, bits, shape, skip;
        float matrix[6];
        const uint8_t* data;
        uint64_t bytes;
    } blend;
    // Form: the recorded list and the paint parameters of the call (in the
    // reader's buffer).
    VmValue form;
    const GsStrokeParams* formParams;
};

// A halftone record played: a halftone record of its head and entries, each
// screen found in the halftone cache (its use count raised) or loaded from
// the store (dlLoadScreen); null for a record of no screens → 0 or an error.
int dlReadHalftone(VmContext* ctx, DlStore* store, const DlRec& rec, VmValue* halftone);

// In-place reading of records held in the arena: a playback's holders, a
// path and a span shape whose arrays are the record's own (a path's segments
// and kinds, a shape's span words; a shape's rows are its own), and a
// rectangle. Each holder keeps one reference. Before the next read, or when
// the playback ends, a holder is released: held elsewhere, it first gets
// private copies of what lies in the record and a fresh holder is made next
// time; held only here, its glyph references (path) are dropped and its
// arrays detached for reuse. Holders belong to one playback, so players of
// one list on several contexts each have their own.
struct DlHolders {
    PathObj* path;
    ShapeObj* shape;
    ShapeObj* rect;
};
// The path of a kind-5 record read in place (bounds: the record's box, when
// known; else computed): 0 and *out (the holder, no reference of the
// caller's), "not handled" (10) when the record's arrays cannot be used
// where they lie (not in place, no segments, glyph segments not on an 8-byte
// boundary), ioerror for a segment kind no path has, VMerror.
int dlMemReadPath(VmContext* ctx, DlHolders* holders, const DlRec& rec, const float* bounds, PathObj** out);
// A kind-7 rectangle's shape in the rectangle holder (a new one when the
// holder is held elsewhere), and a span form's shape with its spans where
// they lie ("not handled" when it is not in place).
int dlMemReadShapeRect(VmContext* ctx, DlHolders* holders, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       ShapeObj** out);
int dlMemReadShape(VmContext* ctx, DlHolders* holders, const DlRec& rec, ShapeObj** out);
// A kind-18 record into the graphics state's parameter block, its slots
// copied out of the record: the block is reused (with a fresh serial) when
// only the state holds it, it holds nothing and has the same extra count,
// else a new one replaces it; the mask and companion word are the record's;
// a row table (slot 10) has its row pointers rebuilt, an Indexed table
// (slot 1) its positions (slot 11 keeps offsets, nothing to set). ioerror for
// a slot that cannot hold what it says, VMerror.
int dlMemReadParamBlock(VmContext* ctx, const DlRec& rec);
// A span record's head and rows into the shape, whose spans are set: box,
// kind value and each row linked to its words in the spans.
void dlRecFillShape(ShapeObj* shape, const DlRec& rec);
// 1, or 0 when memory for the private copies failed (a path held elsewhere
// is then left empty rather than pointing into the record).
int dlReleasePathHolder(VmContext* ctx, DlHolders* holders);
int dlReleaseShapeHolder(VmContext* ctx, DlHolders* holders);
// Releases both holders and frees them.
void dlHoldersFree(VmContext* ctx, DlHolders* holders);

// Records read from the record stream: the playback's current path and
// current shape (one reference each), reused from record to record while
// nothing else holds them. A playback keeps its own (players of one list on
// several contexts each have theirs). Flags: the caller's empty clip in,
// "nothing painted" out for the last path or shape read.
enum : uint32_t { DLRS_EMPTYCLIP = 0x2, DLRS_PATHNOTHING = 0x4, DLRS_SHAPENOTHING = 0x8 };
struct DlReadState {
    PathObj* path;
    ShapeObj* shape;
    uint32_t flags;
    int32_t pendingRefs;     // object references the path's record counted
    int64_t firstRow, lastRow;  // the rows the playback paints, in record space
};
// A kind-5 record into the current path (the current shape let go): more
// than four segments take the record's box, fewer have theirs worked out;
// glyph segments' objects are counted, the record's annotation words copied.
// ioerror for a segment kind no path has, VMerror.
// A record whose body was left is read on from the reader.
int dlReadPath(VmContext* ctx, DlReadState* state, DlRec& rec, DlRecReader* reader = nullptr);
// A rectangle, or a kind-7 record's shape, into the current shape (the
// current path let go); DLRS_SHAPENOTHING when the clip is empty or its rows
// lie outside the playback's. ioerror for rows past the span words, VMerror.
int dlReadShapeRect(VmContext* ctx, DlReadState* state, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
int dlReadShape(VmContext* ctx, DlReadState* state, DlRec& rec, DlRecReader* reader = nullptr);
// Whether a kind-18 record may refill the block in place: held once, empty
// mask, the same extra count.
bool dlParamBlockReuse(const ParamBlock* block, int32_t extra);
// A kind-18 record read from the stream: as dlMemReadParamBlock (its slots
// are copied out of the reader's buffer either way).
int dlReadParamBlock(VmContext* ctx, const DlRec& rec);
void dlReadStateFree(VmContext* ctx, DlReadState* state);

struct DlRecReader {
    DlRecordReader stream;
    int32_t left;               // records still to read
    uint8_t* buffer;
    uint64_t capacity;
    bool shared;
    // Set by a caller that decides from a path's count and box, or a shape's
    // six words, before the rest is read: dlRecNext then stops there.
    bool leaveBodies;
    struct Unread {
        uint8_t kind;           // 0: nothing left
        int32_t segments, rows, words;
    } unread;
};
int dlRecReaderOpen(VmContext* ctx, DlStore* store, DlRecReader* reader, bool shared);
void dlRecReaderClose(VmContext* ctx, DlRecReader* reader);
// The next record: 0 and the record, 1 when every counted record was read,
// ioerror for a kind outside the table or a record that passes the end.
// With leaveBodies a path record stops after its count and box and a span
// shape after its six words (bodyLeft); a body not asked for is passed over
// by the next read.
int dlRecNext(VmContext* ctx, DlRecReader* reader, DlRec* out);
// The rest of a record dlRecNext left (in place when it lies in the arena):
// 0 when nothing was left, ioerror as dlRecNext, VMerror.
int dlRecReadBody(VmContext* ctx, DlRecReader* reader, DlRec* rec);
// Of a span shape's body left, only its row pairs (checked against its span
// words and what the stream holds): the span words come next in the stream.
int dlRecReadShapeRows(VmContext* ctx, DlRecReader* reader, DlRec* rec);
