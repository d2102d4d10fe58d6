// The base layer's graphics-state mirror: paths and paint written lazily,
// the matrix, stroke-parameter and colour writers, and the q levels.
#pragma once

#include <string>

#include "xlatdevice.h"

struct GsState;

// The written state back to the page's base state (the flatness and the
// overprint mode the interpreter starts the page with being the output's).
void xlatResetState(XlatDevice* dev, float flatness, uint32_t paintFlags);

// Matrices: each entry within 0.00001 of the other, relative.
int xlatMatricesClose(const float a[6], const float b[6]);
// Records m as written (1), or answers 0 when it is the written one already.
int xlatNoteMatrix(XlatDevice* dev, const float m[6]);
// xlatNoteMatrix, then writes the change relative to the page base ("rm", "rr", "rs", "ri").
int xlatSetMatrix(XlatDevice* dev, const float m[6]);

// A device point, and a device path, in the output's current coordinates. A path that is one
// rectangle, closed or filled, is written as its box ("rea") unless force asks for its segments.
// A path only filled leaves out its last close, and a line back to the start of the last subpath
// before it or at the end.
int xlatWritePoint(XlatDevice* dev, float x, float y);
int xlatWritePath(XlatDevice* dev, PathObj* path, int fill = 0, int force = 0);
// A device rectangle by two corners as "x0 y0 x1 y1 rea" in the output's coordinates (the page's
// default matrix first when the written one is turned off the axes).
int xlatWriteRect(XlatDevice* dev, float x0, float y0, float x1, float y1);
// A span shape as one "rea" for each span of each band, or "cl" when it covers the page.
int xlatWriteClipShape(XlatDevice* dev, const ShapeObj* shape);

// The pen of a stroke, kept until its paint is written.
void xlatCapturePen(XlatDevice* dev, const GsState* gs);
int xlatPrepareStroke(XlatDevice* dev);
int xlatWriteStrokeParams(XlatDevice* dev);

// The current colour of the state as the text that sets it.
int xlatCaptureColour(XlatDevice* dev, const GsState* gs, XlatColour* out);
int xlatColoursEqual(const XlatColour* a, const XlatColour* b);
// The text selecting a pattern colour under the written matrix ("[...] /P%d msp1 ").
int xlatPatternColourText(XlatDevice* dev, const XlatColour* colour, char* out, size_t size);
// Sets the colour (nothing when it is the written one), or writes it in braces.
int xlatSetColour(XlatDevice* dev, const XlatColour* colour, int procedure);
// A level 1 cell's paint in the colour: a colour other than its glyph's
// ends that glyph and begins the next; 10 (the cell refused) for a pattern
// or past the font's codes.
int xlatCellGlyphColour(XlatDevice* dev, const XlatColour* colour);

// Writes the pending path and paint; the path stays pending with keepPath.
int xlatFlushPath(XlatDevice* dev, int keepPath);
// xlatFlushPath, then the owed q and clips unless keepOwedQ.
int xlatFlushPending(XlatDevice* dev, int keepOwedQ);
// A path or shape about to become pending: 1 when it is the pending one
// (the paints combine), 0 when the old paint was written, or an error.
int xlatNewPath(XlatDevice* dev, PathObj* path, ShapeObj* shape, int rule);
// A fill or stroke of the pending path in the state's colour.
int xlatAddPaint(XlatDevice* dev, const GsState* gs, uint32_t flag);

// The q levels: each holds one clip of the interpreter. A level's "q" and
// clip are owed until a mark is written under it (xlatWriteOwedQ, which
// writes those of the levels below first, xlatReplayState for one level);
// a level popped owing its q writes nothing (xlatPopSaveQuiet), one that
// wrote it writes "Q" and takes the written state back (xlatPopSave).
int xlatPushSave(XlatDevice* dev, PathObj* clip);
int xlatReplayState(XlatDevice* dev, XlatSaveRecord* record);
int xlatWriteOwedQ(XlatDevice* dev);
int xlatPopSave(XlatDevice* dev);
int xlatPopSaveQuiet(XlatDevice* dev);
// Pops the levels above to (and to itself with the unwind).
int xlatRestoreToSave(XlatDevice* dev, XlatSaveRecord* to);
int xlatUnwindToSave(XlatDevice* dev, XlatSaveRecord* to);
// Lets go of a level's clips.
void xlatFreeClipChain(XlatDevice* dev, XlatSaveRecord* record);
// The levels down to the one holding the interpreter's clip (a clip none
// holds is written in a new level).
int xlatSyncSaves(XlatDevice* dev, PathObj* clip);
// The end of a page: the pending paint, then a "Q" for every level.
int xlatCloseSaves(XlatDevice* dev);
void xlatFreeSaveRecord(XlatDevice* dev, XlatSaveRecord* record);
void xlatFreeSaves(XlatDevice* dev);
// Drops the pen's dash reference.
void xlatReleasePen(XlatDevice* dev);
// The levels and the pen let go (the page or the layer ends).
void xlatReleaseMirror(XlatDevice* dev);
// A clip of the base layer: 0 intersects with the pending path, 2 replaces
// the clip with it, any other kind restores an earlier clip.
int xlatClipPath(XlatDevice* dev, int kind);

struct ColourRecord;
// Transspaces: a Separation space's text (limitcheck when the output cannot
// take it) and the registration of a Separation or CIE-based colour's space
// (its index; one record for each object and each text).
int xlatWriteSeparationSpace(XlatDevice* dev, VmValue file, const ColourRecord* colour);
int xlatWriteSeparationTail(XlatDevice* dev, VmValue file, const ColourRecord* colour, VmArray* separation,
                            VmValue name);
// A DeviceN space's text: one colorant as a Separation space (Level 2), several
// as a DeviceN space (Level 3 with DeviceN output); else limitcheck.
int xlatWriteDeviceNSpace(XlatDevice* dev, VmValue file, const ColourRecord* colour);
int xlatRegisterColourSpace(XlatDevice* dev, const ColourRecord* colour, int32_t* index);
// Registers the page device's default spaces once the job has them; true
// when the output names its device colours through them (level 3, CIE
// allowed). The key of a family (1, 3 or 4 components) is "DefaultGrey",
// "DefaultRGB" or "DefaultCMYK".
int xlatUseDefaultSpaces(XlatDevice* dev, bool* use);
const char* xlatDefaultSpaceKey(int32_t components);

// Transtransfers (";preservetransfers"): the state's four transfer objects
// as one setcolortransfer procedure (index -1 for none), the dictionary, the
// page's selection before it paints, and the front layer's capture of the
// job's transfers at each paint once the default device is set up (the
// index goes down the chain with the marks; forgotten at each page start).
int xlatRegisterTransfer(XlatDevice* dev, const VmValue transfers[4], int32_t* index);
int xlatWriteTranstransfers(XlatDevice* dev, VmValue file);
int xlatSelectTransfer(XlatDevice* dev);
// The sampled transfer (256 levels) the output applies itself to a colorant
// of the current state, or none: when the state has no transfer, or the
// output carries the transfers to the printer. `component` is the process
// procedure (0 red, 1 green, 2 blue, 3 gray); on a plate the plate's own.
const uint8_t* xlatTransferTable(XlatDevice* dev, int component);
// Whether the output applies the state's transfers to what it writes: the
// state has one and the output does not carry them to the printer.
bool xlatAppliesTransfers(XlatDevice* dev, const GsState* gs);
// The tables of a colour of k components (1 gray, 3 RGB, 4 CMYK, or the
// plate's for any k on separations); false when none applies.
bool xlatTransferTables(XlatDevice* dev, int32_t k, const uint8_t* tables[4]);
// A level (0 to 255) through a table, between its entries; a subtractive
// component's through the table of its complement.
float xlatThroughTransfer(const uint8_t* table, float level, bool subtractive);
struct DeviceNode;
int xlatCaptureTransfer(XlatDevice* dev, const GsState* gs, DeviceNode* front);
void xlatForgetTransfer(XlatDevice* dev);

// The text a writer puts into the job's scratch file of the tag, read back
// (limitcheck past 16 MiB); the index of a text in a list of distinct texts.
int xlatScratchText(XlatDevice* dev, const char* tag, int (*write)(XlatDevice*, VmValue, const void*), const void* user,
                    std::string* out);
int xlatAddText(VmContext* ctx, XlatTextEntry** list, int32_t* count, int32_t* capacity, const std::string& text,
                int32_t* index);

// Transtones (";preservehalftones"): a halftone dictionary's text (not
// handled, 10, for a form the output level cannot carry), its registration,
// the dictionary, the page's selection and the front layer's capture.
int xlatWriteHalftone(XlatDevice* dev, VmValue file, VmValue dict);
int xlatRegisterHalftone(XlatDevice* dev, VmValue dict, int32_t* index);
int xlatWriteTranstones(XlatDevice* dev, VmValue file);
int xlatSelectHalftone(XlatDevice* dev);
int xlatCaptureHalftone(XlatDevice* dev, const GsState* gs, DeviceNode* front);
void xlatForgetHalftone(XlatDevice* dev);
// Drops the colour space the job named for its next uncoloured pattern.
void xlatForgetPatternColour(XlatDevice* dev);

// The colorants the document comments list: the four process names set their
// marks, any other (but All and None) joins DocumentCustomColors once.
int xlatIsProcessColourName(const uint8_t* bytes, size_t length);
int xlatNoteDocumentColorant(XlatDevice* dev, const uint8_t* bytes, size_t length);
// The inks a colour of a Transspaces entry puts on the page, for the document
// comments: the colorants of a Separation or DeviceN space (through its
// Indexed or pattern base too), all four process inks for a CIE-based space,
// else those of a device colour of as many components (black for one). The
// family is the colour's own, used when the space cannot be read.
int xlatNoteSpaceInks(XlatDevice* dev, VmValue space, uint32_t family);
// "%%DocumentCustomColors:" with the names as string literals ("%%+" lines after the first).
int xlatWriteDocumentColours(XlatDevice* dev, VmValue file);
// The "%%CMYKCustomColor:" comment, one line a colour ("%%+" after the
// first; lines counts the lines written): every spot name of Transspots the
// pages used (not the process names), four decimals in the whole-document
// header, "%f" in the streamed trailer; then, in the header only, every
// custom colour the job defined, used or not, whose name no spot record has.
int xlatWriteSpotCustomColours(XlatDevice* dev, VmValue file, int streamed, int32_t* lines);
int xlatWriteDefinedCustomColours(XlatDevice* dev, VmValue file, int32_t* lines);
