// The translator's device state as the writers see it, and the output
// primitives and writers every emitter of the translator goes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour.h"
#include "xlatjob.h"

// Font record flags that ask for text in hexadecimal.
enum : uint32_t { XLAT_FONT_HEXTEXT = 0x1, XLAT_FONT_HEXTEXT2 = 0x2 };

struct DeviceNode;
struct PathObj;
struct ShapeObj;
struct XlatDsc;
struct XlatSaveRecord;

// What the output's graphics state holds: the state last written.
struct XlatWritten {
    float matrix[6];   // the written matrix (user to device)
    float inverse[6];  // its inverse
    uint32_t flags;    // XLAT_WS_* bits, the line cap in bits 4-5 and the join in bits 6-7
    float flatness, miterLimit, width;
    char dash[128];    // the text of the dash written ("" unknown: written again)
    char colour[176];  // the colour-setting text written ("" unknown)
    // The transfer and halftone selections in force (-1 the printer's): a
    // Q takes the output back to those of its q.
    int32_t transfer, halftone;
    // The font selected (Transfonts entry and the matrix it was scaled by);
    // fontSet 0 when none is known.
    uint8_t fontSet;
    int32_t font;
    float fontMatrix[6];
};
enum : uint32_t {
    XLAT_WS_OVERPRINT = 0x1,
    XLAT_WS_CONFORMAL = 0x8,
    XLAT_WS_CAPSHIFT = 4,
    XLAT_WS_JOINSHIFT = 6,
    XLAT_WS_OPMODE = 0x100,
};

// A paint's colour: the text that sets it and its overprint bit.
struct XlatColour {
    char text[112];  // "" when the colour is not written (a pattern, the erase colour)
    uint8_t overprint, overprintMode;
    uint8_t skip;    // the mark is not written
    // A pattern of Transpatterns: its index and its pattern space in device
    // space (the text is made where it is written, under the written matrix);
    // text holds an uncoloured pattern's colour setting.
    uint8_t hasPattern;
    int32_t pattern;
    float patternMatrix[6];
};

// The pen of a recorded stroke.
struct XlatPen {
    uint32_t paintFlags;
    float flatness, miterLimit, halfWidth;
    float dm[6];
    int32_t dashCount;
    float dashOffset;
    float dash[32];
    struct DashBlock* longDash;  // referenced: a pattern longer than dash holds
};

// Pending-paint flags of the base layer.
enum : uint32_t {
    XLAT_PAINT_FILL = 0x1,
    XLAT_PAINT_STROKE = 0x2,
    XLAT_PAINT_CLIP_AFTER = 0x4,
    XLAT_PAINT_SECOND_FILL = 0x8,
    XLAT_PAINT_SECOND_STROKE = 0x10,
};

struct XlatDevice {
    VmContext* ctx;
    XlatJob* job;
    VmValue pageFile;  // the current output file; 0 while output is suppressed
    float defaultMatrix[6];
    float writtenMatrix[6];
    uint32_t fontFlags;  // flags of the current font's record
    char scratch[256];

    // --- The layer's state ------------------------------------------------------------------
    XlatDevice* parent;  // the base layer's state, for the capture layers
    uint8_t separations;
    // The pending path (referenced) or shape, and the pending paint.
    PathObj* path;
    ShapeObj* shape;
    int32_t pathRule, fillRule;
    uint32_t paintFlags;
    uint8_t clipIsPage;
    // The page's marks box in device space (x0 y0 x1 y1) and whether it holds any.
    float marks[4];
    uint8_t hasMarks;
    // Separations: the current plate.
    int32_t plateIndex, plateCount, plateCode;
    // Page state.
    uint8_t pageOpen, epsSubFile, firstReplay, replaySkip, holdsPageFile;
    char* epsName;  // the embedded EPS file's name (owned)
    int32_t captureBits;
    // Marks the front layer keeps.
    uint8_t skipOnce, clipEmpty, paintSuppressed, imageSkipped, textCapture;
    int32_t suppressCount, inGlyph, glyphsCounted;
    uint8_t glyphPainted[2];
    uint8_t renderedImage, painterProperty, injectedOpen, oneBitBlack, frontPageDone;
    // Colour indices of the fill and stroke colours (spot, HiFi, colour space; -1 none).
    int32_t fillIndex[3], strokeIndex[3];
    // The front layer's decision for the next paint's colour reached the
    // replay (the index controls); the paint takes it.
    uint8_t colourDecided;
    int32_t hifiTint, imageId, hifiImageIndex;
    // hifiTint was given by the job ("xlathifitint") for the next HiFi colour;
    // the tint the replay writes for the fill's HiFi colour (x 65534).
    uint8_t hifiImage, hifiTintGiven;
    int32_t fillHifiTint;
    int32_t transferIndex, halftoneIndex;
    // The shading pattern last set for the interpreter to paint because the
    // output applies a transfer to it (-1 none): its fills select no record.
    int32_t shadingPainted;
    VmValue seenTransfer[4];  // global copies of the job's transfers the front layer registered last
    uint8_t transferSeen;
    VmValue seenHalftone;     // a global copy of the job's halftone dictionary the front layer registered last
    uint8_t halftoneSeen;
    // The job set a halftone of its own (after the default device was set
    // up); until then the printer's screens stay.
    uint8_t jobHalftone;
    uint8_t transferPending, halftonePending;
    uint8_t registrationPending, registrationPending2, captureMark, captureMark2;
    VmValue pageIntent;
    // The pattern the replay paints the next marks with (control 0x12031;
    // -1 none) and its pattern space in device space.
    int32_t paintPattern;
    float paintPatternMatrix[6];
    char paintPatternColour[96];  // an uncoloured pattern's colour setting, else ""
    // An uncoloured pattern's device colour (its count 1, 3 or 4; else 0), for a plate's share.
    float paintPatternValues[4];
    int32_t paintPatternCount;
    // The colour space of the next uncoloured pattern's paint, as the job's
    // pattern check named it (owned: its space is counted).
    ColourRecord patternColour;
    uint8_t stencilPattern;  // the front layer bracketed the stencil under way
    // A pattern cell's capture (its paint type; an uncoloured cell's marks
    // set no colour): its images are refused (cellRefused set).
    uint8_t cellCapture, cellRefused;
    // The glyph-run block stored by control 0x1201e (owned).
    uint8_t* runBlock;
    size_t runBlockSize;
    // Indexed over DeviceN: the alternate space text, the extra lookup bytes, the counts.
    uint8_t* indexedAlt;
    size_t indexedAltSize;
    uint8_t* indexedLookup;
    size_t indexedLookupSize;
    uint8_t indexedN, indexedM, indexedPending;
    // Image-decode and duotone state of the front layer's requests.
    int32_t imageBpc;
    float imageDecode[64];
    int32_t imageDecodeCount;
    uint8_t duotone;
    VmValue duotoneSpace;  // a global copy
    float duotoneValue;
    VmValue duotoneFile;   // the "duo" temporary file, kept open for the job
    // The document comments taken from the job.
    XlatDsc* dsc;
    // The page device of the page being played (its dictionary referenced
    // while the replay runs), or none: then the graphics state's.
    struct PageDeviceRecord* playedPd;
    VmValue playedPageDevice;
    // The colour-decode layers: the standard decoders found at open (front
    // CIE, CIE, Indexed, colour-space dictionary), images kept as they are,
    // and the slot an image's Decode waits in while it passes through.
    const struct DeviceDescriptor* standardDecoders[4];
    uint8_t keepImages;
    const float* savedImageValue;
    // The open OPI sections, oldest first (owned).
    struct XlatOpiEntry* opiEntries;
    // The spot colorants of the job with their CMYK equivalents (owned).
    struct ColorantEntry* colorants;
    int32_t colorantCount;

    // --- The graphics-state mirror ---------------------------------------------------------
    XlatWritten written;
    XlatColour fillColour, strokeColour;
    XlatPen pen;  // the pending stroke's
    float lastWidth;
    XlatSaveRecord* saves;  // the q levels written (clips), innermost first
    int32_t saveDepth;
    uint8_t paintError;  // a mark that could not be written was dropped
    struct XlatTextRun* textRun;  // the glyphs shown since the last output (owned)

    // --- The image being written ----------------------------------------------------------
    struct XlatImageState* image;  // owned from image-begin to image-end
    VmValue imageFile;             // the data's temporary file
    VmValue imageChain[2];         // the ASCII and compression encoders over it (0 when absent)
    VmValue maskFile, maskChain;   // a mask of its own size: its file and encoder
    uint8_t* previousRow;          // level 1 row differences
    uint8_t* maskExpansion;        // mask rows as bytes below level 3
    XlatWritten imageWritten;      // the mirror before the image's bracket
    char imageTag[32];

    // The next image is one of a custom colour painted by ccimg, in this
    // Transspots entry (the front layer registers it at the image's begin).
    uint8_t customImage;
    int32_t customImageIndex;
    // The included-image sections of OPI under way, innermost last: the q
    // levels and the written state at each one's start (its end restores
    // that state; sections nested deeper than eight are counted only).
    int32_t opiLevels;
    int32_t opiDepth[8];
    XlatWritten opiWritten[8];
    float opiWidth[8];
    // Levels from before a section that the job closed inside it: the
    // section's restore brought them back, so they are closed after its end.
    int32_t opiOwed;
    // --- A level 1 pattern cell's capture ---------------------------------------------------
    // The cell is painted as glyphs of a Type 3 font, a glyph for each colour
    // of a coloured cell: the glyph's cache-device operands ("X 0 llx lly urx
    // ury ") and the count of glyphs begun.
    uint8_t level1Cell;
    char cellGlyph[192];
    int32_t cellGlyphs;
    // The base's images so far (their data files' numbers); the front layer's
    // mark that the next image may be kept for reuse (control 0x20019).
    int32_t imageNumber;
    uint8_t keepNextImage;
};

// The page device the page's writers read.
struct PageDeviceRecord* xlatPageDevice(XlatDevice* dev);
// The page's width (axis 0) or height (1) in points as the file gives it:
// the size asked for where the page device only rounded it to its pixels.
float xlatPageExtent(const struct PageDeviceRecord* pd, int axis);
// The plates of a separations page: the page device's separation order, else its colorant names.
const VmValue* xlatPlateNames(const struct PageDeviceRecord* pd);

// What the injection hook writes through.
struct XlatWriterContext {
    VmContext* ctx;
    VmValue file;
    int32_t* column;
};

// --- Primitives --------------------------------------------------------------------------------
// Each writes nothing and answers 0 when file is 0; the column counter
// counts what was written since the last carriage return or line feed.
int xlatWriteByte(VmContext* ctx, VmValue file, uint8_t byte, int32_t* column);
int xlatWriteBytes(VmContext* ctx, VmValue file, const uint8_t* bytes, size_t length, int32_t* column);
int xlatWriteText(VmContext* ctx, VmValue file, const char* text, int32_t* column);

// The text of a value with at most decimals places (built backwards in buffer;
// the answer points into it or at a constant).
const char* xlatFormatNumber(char buffer[64], float value, int decimals);
// The places a matrix element is written with: 0 for 0, else 4 and one
// more for every factor of ten its magnitude is below 1.
int xlatMatrixDecimals(float value);

// A name as a literal: "/name", or "(...)cvn" when a byte is not a regular
// character. buffer holds at least 4 * length + 6 bytes.
char* xlatNameLiteral(VmContext* ctx, char* buffer, VmValue name);
char* xlatBytesNameLiteral(VmContext* ctx, char* buffer, const uint8_t* bytes, size_t length);

int xlatCallInjectionHook(XlatDevice* dev, int32_t event, int32_t page, VmValue file);
int xlatHookWrite(XlatWriterContext* writer, const uint8_t* bytes, int32_t length);

// 1 when no running frame is the PDF file interpreter's ("@PDFfileexec"), else 0.
int xlatNotInPdf(VmContext* ctx);
// 1 when a device of the current graphics state's chain has the descriptor flag 0x2000000, else 0.
int xlatChainHasMarkedDevice(VmContext* ctx);

// Records kept past the call that gave them a job's value: a restore can
// take the job's object away whatever its references, so a record keeps a
// copy in global memory and compares by content. xlatKeepCopy answers the
// copy, or 0 when the value cannot be copied (err set only for VMerror).
VmValue xlatKeepCopy(VmContext* ctx, VmValue v, int* err);
bool xlatSameContent(VmContext* ctx, VmValue a, VmValue b);
// A restore that takes global memory back (device control 7, before it
// frees anything) lets go of the copies made since its save: the seen
// transfers and halftone are seen again, the spot-transform list and the
// duotone space are forgotten, a Transspaces record keeps its text only, a
// colorant of the table named by such a string is left without a name.
void xlatDropCopiesNewerThanSave(XlatDevice* dev);

// Typed reads of a dictionary entry; undefined (out set to 0) when it is absent.
// The bytes of a name or string; false for any other value.
bool xlatBytesOf(VmValue v, const uint8_t** bytes, size_t* length);
int xlatDictGetFloat(VmContext* ctx, VmDict* dict, int sysName, float* out);
int xlatDictGetInt(VmContext* ctx, VmDict* dict, int sysName, int32_t* out);
int xlatDictGetObject(VmContext* ctx, VmDict* dict, int sysName, VmValue* out);

// --- Writers (to the device's current output file unless given one) --------------------------
int xlatWriteNumber(XlatDevice* dev, float value, int decimals);
int xlatWriteNumberSpace(XlatDevice* dev, float value, int decimals);
int xlatWriteMatrix(XlatDevice* dev, const float m[6]);
int xlatWriteMatrixRelative(XlatDevice* dev, const float m[6]);
// A string literal; limitcheck above 65,535 bytes, before anything is written.
int xlatWriteString(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int binary);
int xlatWriteTextString(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int binary);
// String data: a binary token, ASCII85 or hexadecimal by the job's options.
int xlatWriteStringData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length);
// Sample data in PostScript byte order. With hostOrder, 16- and 32-bit samples
// are host words; 12-bit samples are host 16-bit words of which the low 12
// bits count, and length is the count of packed bytes to write.
int xlatWriteSampleData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                        int bitsPerSample);
int xlatWriteSamples(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                     int bitsPerSample);
// An object as PostScript source.
int xlatWriteObject(XlatDevice* dev, VmValue file, VmValue object);

// Data too long for a string: "currentfile <</Intent 2/Filter[...]>>/ReusableStreamDecode filter"
// and the bytes after it, raw under SubFileDecode by their count with the
// binary option, else through an ASCII85 encoder.
int xlatWriteStreamData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                        int bitsPerSample);
