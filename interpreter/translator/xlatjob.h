// The PostScript translator's job state: what the option string of the
// "xlat" and "xlatsep" devices asks for, with the settings derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmcore.h"

// Option word bits.
enum : uint32_t {
    XLAT_OPT_COMMENTS = 0x1,
    XLAT_OPT_EPS = 0x2,
    XLAT_OPT_BINARY = 0x4,
    XLAT_OPT_LEVEL2 = 0x8,
    XLAT_OPT_LEVEL3 = 0x10,
    XLAT_OPT_COLORIMAGE = 0x20,
    XLAT_OPT_CID = 0x100,
    XLAT_OPT_TYPE42 = 0x400,
    XLAT_OPT_PROFILES = 0x800,
    XLAT_OPT_SEPARATIONS = 0x1000,
    XLAT_OPT_OPI = 0x4000,
    XLAT_OPT_ALLFONTS = 0x8000,
    XLAT_OPT_TOUNICODE = 0x10000,
    XLAT_OPT_INVISIBLETEXT = 0x20000,
    XLAT_OPT_NOMASKS = 0x100000,
    XLAT_OPT_EMBEDALLFONTS = 0x200000,
};

// Procset word bits the writers set.
enum : int32_t { XLAT_PROCSET_TEXT = 0x2, XLAT_PROCSET_EXECFUNCTION = 0x4000, XLAT_PROCSET_CIDFONT = 0x8000 };

// Output modes.
enum : int32_t { XLAT_MODE_END = 0, XLAT_MODE_PER_PAGE = 1, XLAT_MODE_STREAMED = 2 };

// Resampling methods of an image class (0: none chosen).
enum : int32_t { XLAT_RESAMPLE_SUBSAMPLE = 1, XLAT_RESAMPLE_AVERAGE = 2, XLAT_RESAMPLE_BICUBIC = 3 };

// Each path value holds at most this many bytes (and its terminator).
constexpr size_t XLAT_PATH_MAX = 511;

struct XlatWriterContext;
// The embedding's injection hook: user value, event, page index, writer
// context and the writer through which it adds its text.
typedef int (*XlatHookWriter)(XlatWriterContext* writer, const uint8_t* bytes, int32_t length);
typedef int (*XlatInjectionHook)(void* user, int32_t event, int32_t page, XlatWriterContext* writer,
                                 XlatHookWriter write);

struct XlatJob {
    // Into the tail of this block, each with its terminator; the EPS directory may be null.
    char* fileName;
    char* tempPrefix;
    char* epsDir;
    float dpi;
    int32_t width, height;  // points, or pixels where sizeInPixels says so
    uint8_t widthInPixels, heightInPixels;
    uint32_t options;
    int32_t procsets;
    int32_t outputMode;
    uint8_t processDsc;
    uint8_t preserveBBox;
    uint8_t pageBBox;
    uint8_t preserveTransfers;
    uint8_t preserveHalftones;
    int32_t firstPage, nextPage, currentPage;
    int32_t prefSpace;  // component count of the preferred space: 1, 3 or 4
    XlatInjectionHook injectionCallback;
    void* injectionUser;
    VmValue standardEncoding, isoLatin1Encoding;
    // Encode filters (system-name indices, 0 for none) of the colour, gray, mono and rendered classes.
    uint16_t filterColour, filterGray, filterMono, filterRendered;
    uint16_t rleFallback;
    int32_t useBitmapMask;
    float threshGray, threshColour, threshMono;
    float resColour, resGray, resMono;
    int32_t methodMono, methodGray, methodColour;
    int32_t resampleColour, resampleGray, resampleMono;
    int32_t compressColour, compressGray, compressRendered, compressMono;
    int32_t predictorColour, predictorGray, predictorMono;
    int32_t noDeviceN, noCie, noIcc;
    int32_t jpegColour, jpegGray;  // quality steps 0..4
    float jpegFactorColour, jpegFactorGray;
    // The colour layers this job registered (bit k: the k-th name of
    // kXlatColourLayerNames), unregistered at the job's end.
    uint32_t colourLayerFlags;
    int32_t reusableImages;
    uint64_t totalSize;  // the page recorder's arena in bytes; 0: the recorder's own size
    // Characters written since the last line end, by every writer of the job.
    int32_t column;
    // The translator device state of the job (made when the base layer opens).
    void* device;

    // --- Document state, filled while pages are translated ----------------------------------
    VmValue outputFile;  // the document's output file while it is written
    float docWidth, docHeight;  // points, as the page device gives them
    int32_t docOrientation;
    int32_t sameSize, sameSize2;  // every page the document's size; no page exchanges width and height
    int32_t unionBox[4];          // x0 y0 x1 y1 of every page's marks
    float largest[2];             // the largest page extents
    struct XlatPageRecord* pages;
    int32_t pageRecords, pageCapacity;
    // Separations: the plate of every page (whole-document and streamed modes).
    struct XlatPlate* plates;
    int32_t plateRecords, plateCapacity;
    char plateName[128];  // the current plate's colorant name
    int32_t lastSizedOrdinal;
    // Feature marks the emitters set; the header announces them.
    uint8_t level2Used, level3Used, binaryUsed, cmykUsed, type42Used;
    uint8_t protectedInput, inputIsPdf, epsEmbedded, restoreInCapture;
    uint8_t flattening, flatteningKnown, hifiImageUsed, hifiUsed, glyphNameUsed;
    uint8_t maskedImageUsed, colourLevel1Used;
    uint32_t processColours;      // 0x10 Cyan, 0x20 Magenta, 0x40 Yellow, 0x80 Black
    uint32_t layerRegistrations;  // the colour layers this job registered
    int32_t imageCounter;
    VmValue transformSpots;       // from setpagedevice, a global copy
    int32_t jpegPassthrough;      // the JPEG pass-through procset was written
    int32_t commentColumn;        // characters on the current OPI comment line
    // The function and pattern records of Transfunctions and Transpatterns.
    struct XlatFunctionRecord* functions;
    int32_t functionCount, functionCapacity;
    struct XlatPatternRecord* patterns;
    int32_t patternCount, patternCapacity;
    // The forms the job registered, for Transforms.
    struct XlatFormRecord* forms;
    int32_t formCount, formCapacity;
    // The colour spaces registered for Transspaces.
    struct XlatSpaceRecord* spaces;
    int32_t spaceCount, spaceCapacity;
    // The page device's default gray, RGB and CMYK spaces as Transspaces
    // entries (-1: the slot is its device space), once the job has them.
    int32_t hasDefaultSpaces;
    int32_t defaultSpaces[3];
    // The spot colours of Transspots: a colorant, its key and CMYK equivalent.
    struct XlatSpotRecord* spots;
    int32_t spotCount, spotCapacity;
    // The HiFi colours of Transhifis.
    struct XlatHifiRecord* hifis;
    int32_t hifiCount, hifiCapacity;
    // The ICC-based spaces of Transiccspaces, numbered from 1 (entry 0 unused).
    struct XlatIccRecord* iccs;
    int32_t iccCount, iccCapacity;
    // The distinct transfer texts of Transtransfers (";preservetransfers").
    struct XlatTextEntry* transfers;
    int32_t transferCount, transferCapacity;
    // The distinct halftone texts of Transtones (";preservehalftones").
    struct XlatTextEntry* halftones;
    int32_t halftoneCount, halftoneCapacity;
    // The spot colorants the pages name, for DocumentCustomColors.
    struct XlatTextEntry* documentColours;
    int32_t documentColourCount, documentColourCapacity;
    // The fonts the pages show and the font sections waiting for their pages (owned).
    struct XlatTextFonts* fonts;
    // The images an SDK identifier named: their encoded data kept for the
    // registry, and the reusable ones for Transimages.
    struct XlatImageUse* imageUses;
    int32_t imageUseCount, imageUseCapacity;
    // The identifiers the front layer sent down with images it let be kept,
    // in order: only those may be painted again.
    int32_t* keptIds;
    int32_t keptIdCount, keptIdCapacity;
};

// An image the SDK image registry holds the encoded data of, under its
// identifier: the data file (referenced; its temporary file "img_%d" is
// deleted at the job's end), its byte count and the decode filter it was
// encoded for. A reusable one is a Transimages entry ("/Imd%d").
struct XlatImageUse {
    int32_t id;
    VmValue file;
    int64_t count;
    char tag[32];
    uint8_t reusable, used, written, rendered;
    int32_t kind, components, width, height;
    int32_t filter;     // the compression's encode filter (system-name index), 0 none
    int32_t predictor;  // Predictor 2 with Columns width and Colors components
    char decodeText[96];  // the page header's filter names for an injected copy
};

// One text of a resource list (owned).
struct XlatTextEntry {
    uint8_t* text;
    size_t length;
};

// A function of Transfunctions ("/FN%d"): the interpreter's function serial and
// the dictionary's text with its ";\n".
struct XlatFunctionRecord {
    int32_t serial;
    uint8_t* text;
    size_t length;
    uint8_t used, written;
};

// A pattern of Transpatterns ("/P%d"): the interpreter's pattern id, the
// kind (0 shading, 1 or 2 a tiling paint type), its matrix, the text with
// its ";\n" and the Transfunctions indices the text refers to. A record
// found equal to an earlier one holds no text and names that one in sameAs.
struct XlatPatternRecord {
    int32_t key;
    int32_t kind;
    int32_t sameAs;  // -1 unless a copy
    float matrix[6];
    uint8_t* text;
    size_t length;
    // A coloured cell on separations: one body per plate, one after the
    // other in text (plateLengths owned); 0 when text is the one body.
    int32_t plates;
    size_t* plateLengths;
    int32_t functionCount;
    int32_t functionIndices[32];
    int32_t useCount;
    uint8_t used, written;
    // 1 + the Transspaces entry a shading pattern's space is; 0 none.
    int32_t shadingSpace;
};

// A form of Transforms ("/F%d", "/F%d-%02x" by separation): the interpreter's
// form id, matrix and box; bit s - 1 of separationMask set once the
// definition of separation s ("fm%d.%02x") was captured, bit 0 alone when not
// separating ("fm%d").
struct XlatFormRecord {
    int32_t id;
    float matrix[6];
    float bbox[4];
    uint64_t separationMask;
    uint8_t used;
    uint8_t refused;  // its content cannot be a procedure (an image): painted where it stands
};

// A colour space of Transspaces: the interpreter's space object and its text.
struct XlatSpaceRecord {
    VmValue object;  // a global copy of the space (0 when it could not be copied)
    uint8_t* text;
    size_t length;
    uint8_t used, written;
};

// A spot colour of Transspots: the colorant name, the key its entry is
// written under (the name, or the name and "__0" for a provisional one kept
// aside) and its CMYK equivalent.
struct XlatSpotRecord {
    uint8_t* name;  // owned, with the key after it in the same block
    size_t nameLength;
    uint8_t* key;
    size_t keyLength;
    float cmyk[4];
    uint8_t used;
};

// A HiFi colour of Transhifis: its name, CMYK equivalent and inks with their
// amounts, as the job's HIFI description gives them. One owned block holds
// the name and then the inks' names one after another.
struct XlatHifiRecord {
    uint8_t* name;
    size_t nameLength;
    float cmyk[4];
    int32_t count;
    uint32_t* inkLengths;  // owned
    float* amounts;        // owned
    uint8_t used;
};

// An ICC-based space of Transiccspaces: its space text and the profile the
// header carries with ";profiles" (both owned).
struct XlatIccRecord {
    uint8_t* text;
    size_t textLength;
    uint8_t* profile;
    size_t profileLength;
    uint8_t used;
};

// One finished page, as the document comments describe it.
struct XlatPageRecord {
    float width, height;  // points, not rounded: A4 is 595.28 x 841.89
    int32_t orientation;
    int32_t marks[4];
    int32_t hasPageBox;
    int32_t pageBox[4];
};

// The plate a page of a separations job was written for.
struct XlatPlate {
    char name[128];
    int32_t page;
};

// The result of xlatParseOptions besides error codes: the option string
// names both ";preservebbox" and ";pagebbox", so no device is installed.
constexpr int XLAT_NO_DEVICE = 1;

// Reads an option string ("xlat" or "xlatsep" and its ";" items) into a new
// job state with the derived settings applied. Answers 0 with *job set,
// XLAT_NO_DEVICE (nothing kept), VMerror, or limitcheck for a path value
// over XLAT_PATH_MAX bytes.
int xlatParseOptions(VmContext* ctx, const char* options, int separations, XlatJob** job);
void xlatFreeJob(VmContext* ctx, XlatJob* job);

// The callback and user pointers that the embedding's own PostScript-output
// job set-up hands to the device for this context: the injection items of an
// option string are honoured only when they equal these. Forgetting them
// ends the job; at most one record per context.
int xlatRecordJobSetup(VmContext* ctx, XlatInjectionHook callback, void* user);
void xlatForgetJobSetup(VmContext* ctx);

// The procset bit of fonts whose charstrings use flex (their OtherSubrs call FlxProc).
enum : int32_t { XLAT_PROCSET_TYPE1_FLEX = 0x400 };
