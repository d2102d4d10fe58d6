// The distiller's second half: the PDF text of values, numbers, names and
// strings, the cipher primitives, the keyed trees with the page tree and
// page map, and the font records' glyph tables.
// Procedures take the context first and answer 0 or an interpreter error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices.h"
#include "distpart1.h"

// --- Object text ------------------------------------------------------------------------------
// Object number meaning "encrypt nothing".
inline constexpr int32_t kDistNoEncryption = -2;
// Buffer size that holds any formatted double.
inline constexpr size_t kDistNumberBuffer = 400;
// Containers nested deeper than this fail with limitcheck.
inline constexpr int kDistMaxNesting = 1000;

int distFormatNumber(VmContext* ctx, DistContent* content, double value, int decimals, char* buffer, size_t size,
                     char** first);
int distFormatName(VmContext* ctx, DistState* state, VmValue name, char* buffer, size_t size);
int distWriteValue(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmValue value, int blank);
int distWriteStringValue(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmString* string);
int distWriteDict(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmDict* dict, int lines);
int distWriteDictEntries(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmDict* dict,
                         int lines);
int distWriteNumber(VmContext* ctx, DistContent* content, double value, int decimals);
int distWriteMatrix(VmContext* ctx, DistContent* content, const float* matrix);

// MSB-first bit packing into a file.
struct DistBitWriter {
    uint8_t byte;
    uint8_t free;  // bits still free in byte (8 when empty)
    VmValue file;  // a counted reference
};
int distBitsBegin(VmContext* ctx, DistBitWriter* w, VmValue file);
int distBitsPut(VmContext* ctx, DistBitWriter* w, uint32_t value, int width);
int distBitsAlign(VmContext* ctx, DistBitWriter* w);
int distBitsFlush(VmContext* ctx, DistBitWriter* w);
int distBitsEnd(VmContext* ctx, DistBitWriter* w);

// --- PDF strings --------------------------------------------------------------------------------
// One PDF string, literal or hexadecimal, whichever is shorter.
int distWriteString(VmContext* ctx, DistContent* content, VmValue file, const uint8_t* bytes, size_t length);

// --- Text operators ---------------------------------------------------------------------------
int distSelectFont(VmContext* ctx, DistContent* content);
int distWriteRenderMode(VmContext* ctx, DistContent* content);
int distWriteCharSpacing(VmContext* ctx, DistContent* content, double value);
int distWriteWordSpacing(VmContext* ctx, DistContent* content, double value);
int distWriteTd(VmContext* ctx, DistContent* content, double tx, double ty);
int distWriteTD(VmContext* ctx, DistContent* content, double tx, double ty);
// One TJ adjustment in thousandths of text space, already negated.
int distWriteKern(VmContext* ctx, DistContent* content, double value);
bool distSameAtPrecision(DistContent* content, double a, double b);
int distEndText(VmContext* ctx, DistContent* content);
struct DistGlyphEntry;
int distWriteEntryString(VmContext* ctx, DistContent* content, const DistGlyphEntry* entries, int32_t count,
                         const char* op);

// --- Paths and graphics state ----------------------------------------------------------------
struct DeviceNode;
int distPaintPending(VmContext* ctx, DistContent* content, DeviceNode* node);
int distSyncContent(VmContext* ctx, DistContent* content, DeviceNode* node, int saveAside);
int distWritePath(VmContext* ctx, DistContent* content);
// Shows a pending glyph-outline path as text: 10 when it did, 0 when it is to be painted as a path.
int distPaintGlyphPath(VmContext* ctx, DistContent* content, DeviceNode* node);
// The rule against marking .notdef glyphs in PDF/A and PDF/X text, then the showing.
int distBlockNotdefGlyphs(VmContext* ctx, PathObj* path, DistContent* content, DeviceNode* node);
int distWriteClipShape(VmContext* ctx, DistContent* content);
int distWriteRect(VmContext* ctx, DistContent* content, float x0, float y0, float x1, float y1);
int distWritePoint(VmContext* ctx, DistContent* content, float x, float y);
int distFindPathRect(VmContext* ctx, DistContent* content, PathObj* path, int first, float* x, float* y, float* w, float* h,
                     int* used);
// Changed-parameter flags of distWriteLineState.
enum : uint32_t {
    DIST_LINE_CAP = 0x04,
    DIST_LINE_JOIN = 0x08,
    DIST_LINE_FLATNESS = 0x10,
    DIST_LINE_MITER = 0x20,
    DIST_LINE_WIDTH = 0x40,
    DIST_LINE_DASH = 0x100,
    DIST_LINE_ALL = 0x400,
};
int distWriteLineState(VmContext* ctx, DistContent* content, uint32_t changed);
// What a length of the current user space measures in the content's user space, and whether the
// one maps to the other keeping angles (else no single width is right).
double distLineScale(const DistContent* content, const GsState* gs, bool* keepsAngles);
int distWriteConcat(VmContext* ctx, DistContent* content, const float* matrix);
int distWriteTextMatrix(VmContext* ctx, DistContent* content, const float* matrix);

// --- Ciphers and digests ----------------------------------------------------------------------
struct DistCipher {
    void* state;
    // Bytes the encrypted form of plain bytes takes, or -1; null for RC4 (the same length).
    int64_t (*outputLength)(VmContext* ctx, void* state, int64_t plain);
    int (*encrypt)(VmContext* ctx, void* state, uint8_t* out, int64_t* written, int64_t capacity, const uint8_t* in,
                   int64_t length);
    int (*finish)(VmContext* ctx, void* state, uint8_t* out, int64_t* written, int64_t capacity);
    void (*release)(VmContext* ctx, void* state);
};
struct DistRc4 {
    uint8_t i, j;
    uint8_t s[256];
};
enum : int { DIST_AES_IV_FROM_INPUT = 1, DIST_AES_NO_PADDING = 2 };

DistRc4* distRc4KeySchedule(VmContext* ctx, const uint8_t* key, size_t length);
int distRc4Crypt(VmContext* ctx, void* state, uint8_t* out, int64_t* written, int64_t capacity, const uint8_t* in,
                 int64_t length);
int distRc4CipherInit(VmContext* ctx, DistCipher* out, VmString* key);
int distAesCipherInit(VmContext* ctx, DistCipher* out, VmString* key, int flags);
// Releases the cipher's state (the record itself is the caller's).
void distCipherFree(VmContext* ctx, DistCipher* cipher);
int distAes256NoPad(const uint8_t* key, int cbc, const uint8_t* in, uint8_t* out, int64_t* length);
// Digest types: 1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512.
int distDigestList(const uint8_t* data, size_t length, int type, uint8_t* out);
int distDigestBlocks(const uint8_t* const* blocks, const size_t* lengths, int type, uint8_t* out);
VmString* distRandomBytes(VmContext* ctx, int64_t count);
// One PKCS#7 envelope string per recipient group, or an error code in the word.
VmValue distSealSeedForRecipients(VmContext* ctx, VmArray* recipients, VmValue seed, int keyBits);

// --- Keyed trees ------------------------------------------------------------------------------
inline constexpr int kDistTreeFanout = 60;
enum : int { DIST_TREE_NUMBERS = 0, DIST_TREE_NAMES = 1 };
enum : int { DIST_DUPLICATES_ALLOWED = 0, DIST_DUPLICATES_KEEP = 1, DIST_DUPLICATES_REPLACE = 2 };
DistTree* distTreeNew(VmContext* ctx, int keyKind, int sortedAppend, int counted, int duplicates);
int distTreeInsert(VmContext* ctx, DistTree* tree, VmValue key, VmValue* value);
VmValue* distTreeLookup(VmContext* ctx, DistTree* tree, VmValue key);
int distTreeWrite(VmContext* ctx, DistTree* tree, DistContent* content, DistObject** root);
void distTreeFree(VmContext* ctx, DistTree* tree);
// Before a restore of global VM: the entries whose key or value it takes go, but a key older than
// its save gets back the value a replacement since took the place of; the tree is made again from
// what stays (without the memory for that, the tree goes whole).
void distTreeDropTaken(VmContext* ctx, DistTree** tree);
// The structure as text through the message output (a debugging aid).
void distTreeDump(VmContext* ctx, DistTree* tree);

int distPageTreeAdd(VmContext* ctx, DistContent* content);
// The pages the tree holds: those the job has ended.
int32_t distPagesInTree(const DistState* job);
int distPageTreeWrite(VmContext* ctx, DistContent* content, DistPageNode* node, DistObject* pages);
void distPageTreeFree(VmContext* ctx, DistPageNode* node);

struct DistPageMapEntry {
    int32_t page;
    int32_t number;
    int32_t generation;
};
inline constexpr int kDistPageMapBlock = 1000;
struct DistPageMapBlock {
    DistPageMapBlock* next;
    int32_t firstPage;
    int32_t lastPage;
    int32_t count;
    DistPageMapEntry entries[kDistPageMapBlock];
};
int distPageMapSet(VmContext* ctx, DistContent* content, const DistPageMapEntry* entry);
DistPageMapEntry* distPageMapFind(DistContent* content, int32_t page);
int32_t distPageMapPageOf(DistContent* content, int32_t number, int32_t generation);
void distPageMapFree(VmContext* ctx, DistState* state);

// --- Glyph tables and shared font operations ------------------------------------------------
struct DistGlyphNode {
    DistGlyphNode* next;
    VmValue glyphKey;
    VmValue fontKey;  // the interpreter font, compared by identity
    int32_t advance;
    int32_t yAdvance;
    int32_t glyphIndex;
    int32_t charstringLength;
    VmValue description;
    int32_t verticalOrigin[2];
    int32_t verticalAdvance;
    VmValue unicode;  // counted, or VM_EMPTY
    VmValue code;
    int32_t fdIndex;
    // the charstring bytes follow
};
inline uint8_t* distGlyphCharstring(DistGlyphNode* g) { return reinterpret_cast<uint8_t*>(g + 1); }
// A node made for a glyph used only through another glyph: every metric -1. Any other node's
// metrics are the glyph's, a negative advance included.
inline bool distComponentGlyph(const DistGlyphNode* n) {
    return n->advance == -1 && n->yAdvance == -1 && n->verticalAdvance == -1 && n->verticalOrigin[0] == -1 &&
           n->verticalOrigin[1] == -1;
}

// One glyph of a composite-font run.
struct DistGlyphEntry {
    VmValue glyphKey;
    VmValue sourceKey;
    int32_t inputCode;
    int32_t inputLength;
    int32_t outputCode;
    int32_t outputLength;
    VmValue unicode;
    int32_t flags;
    int32_t simpleCode;
    int32_t simpleFont;
    int32_t glyphIndex;  // the glyph the CID selects, -1 when unknown
};

DistGlyphNode* distFontFindGlyph(DistContent* content, DistFont* font, VmValue glyphKey, VmValue fontKey,
                                 int followRoot);
DistGlyphNode* distFontNewGlyph(VmContext* ctx, DistFont* font, int32_t charstringLength);
// The node a glyph key is written with: for a Type 3 root, whose nodes are kept per font instance, the
// first of the key in list order whatever its instance; for other fonts the node of instance key 0.
DistGlyphNode* distFontFindGlyphOfKey(DistContent* content, DistFont* font, VmValue glyphKey, int followRoot);
// The instance key of a Type 3 glyph node: the record of the font instance that showed it.
inline VmValue distType3InstanceKey(int32_t record) { return vmInt(record); }
int distGlyphHashInit(VmContext* ctx, DistGlyphHash* table, int64_t buckets);
void distGlyphHashFree(VmContext* ctx, DistGlyphHash* table);
int distGlyphHashInsert(VmContext* ctx, DistGlyphHash* table, DistGlyphNode* node);
int distGlyphHashRemove(VmContext* ctx, DistGlyphHash* table, DistGlyphNode* node);
void distFreeGlyph(VmContext* ctx, DistGlyphNode* node);
int distMarkFontUsed(VmContext* ctx, DistContent* content, int32_t index);
void distFreeFontRecords(VmContext* ctx, DistContent* content);
void distCopyGlyphEntries(const DistGlyphEntry* source, DistGlyphEntry* destination, int32_t count);
void distClearGlyphEntry(DistGlyphEntry* entry);
void distReleaseGlyphEntry(VmContext* ctx, DistGlyphEntry* entry);
void distFreeGlyphEntries(VmContext* ctx, DistGlyphEntry* entries, int32_t count);
int distHasSubsetPrefix(const char* name);
int distParseCharacterCollection(VmContext* ctx, VmValue name, VmValue* registry, VmValue* ordering,
                                 int32_t* supplement);
int distCMapIsPredefined(DistContent* content, VmValue name);

// --- The page end (distpage.cpp) --------------------------------------------------------------
// Pushes the page-end frame "dist_showpage": 2, or VMerror. endPage is run with count and reason
// when it is an executable heap object.
int distShowPage(VmContext* ctx, DistContent* content, DeviceNode* node, VmValue endPage, int32_t count,
                 int32_t reason);
int distWritePageDict(VmContext* ctx, DistContent* content, DeviceNode* node);
// Degrees.
int32_t distPageRotation(VmContext* ctx, DistState* state, float width, float height);
int distPageGroup(VmContext* ctx, DistContent* content, VmDict* page);
// The dictionary of the current page's object, or null.
VmDict* distCurrentPageDict(VmContext* ctx, DistContent* content);
int distFinishPage(VmContext* ctx, DistContent* content, DeviceNode* node);

// --- The end of the job (distendjob.cpp) ------------------------------------------------------
// Pushes the end-of-job frame "distendjob": 2, or an error.
int distEndJob(VmContext* ctx, DistContent* content, VmValue request);
int distWriteCatalog(VmContext* ctx, DistContent* content, VmValue request, VmDict* systemParams);
int distDiscardPage(VmContext* ctx, DistContent* content, VmValue request);
// names: the catalog's Names dictionary, found or made on the first call of a writer run (null before).
int distAddNameTree(VmContext* ctx, DistContent* content, VmDict* catalog, VmDict** names, DistTree* tree,
                    const char* key);
void distReleasePageResources(VmContext* ctx, DistContent* content);
void distResetDocument(VmContext* ctx, DistContent* content);

// --- Colour-conversion layers (distconvlayers.cpp) ----------------------------------------------
// The six layers by index: Indexed (back, front), CIE-based (back, front), the two of the DOM adapter.
struct DeviceDescriptor;
const DeviceDescriptor* distConversionLayer(int which);
// Registers the layers under their own names and the four converters' names ("@ind2base",
// "@frontind2base", "@cie2base", "@frontcie2base"); while the SDK paints DOM pages only the two CIE
// names, with the DOM adapter's layers. The unregistering shows the earlier ones again.
int distRegisterConversionLayers(VmContext* ctx, int domPages = 0);
void distUnregisterConversionLayers(VmContext* ctx);
// Sets (0: clears) the colour space a layer asks the next image to be written in.
void distSetColourSpaceOverride(VmContext* ctx, DistContent* content, VmValue space, uint32_t family);

// --- Images (distimage.cpp) ---------------------------------------------------------------------
struct ImageRecord;
struct DistImage;
// Smoothness statistics of an image's rows (the automatic choice between Flate and DCT).
struct DistImageStats {
    uint8_t* above;  // the previous row, or null when not kept
    uint32_t flat;
    uint32_t pixels;
    double large;
    double small;
};
struct DistImageFilterChoice {
    int32_t filter;     // system-name index of an encoder, 0 none
    int32_t automatic;  // chosen by the smoothness measure at the end
    VmValue dict;       // the group's parameter dictionary (not counted), or 0
    int32_t predictor;
    int32_t bits;
    int32_t group;  // 0 Color, 1 Gray, 2 Mono
};
// Clears every request for the next image and releases the values held for it (request 131083).
void distClearImageRequests(VmContext* ctx, DistContent* content);
// The slots of the "@dist" layer: the image is captured, then passed down the chain.
int distImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node);
int distImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node);
int distImageEnd(VmContext* ctx, DeviceNode* node);
// Samples of an image XObject up to this many bytes are held in memory until the image's end;
// larger ones go to a spill file.
extern uint64_t gDistHeldSamplesLimit;
// Flate-encoded samples of an image XObject of at least gDistFlatePiecesFrom bytes are deflated
// in pieces of gDistFlatePieceBytes on the process thread pool.
extern uint64_t gDistFlatePiecesFrom;
extern uint32_t gDistFlatePieceBytes;
void distChooseImageFilter(VmContext* ctx, DistContent* content, DistImage* image, DistImageFilterChoice* out);
// Adds one row (width pixels of n 8-bit components) to the statistics.
void distImageSmoothness(DistImageStats* stats, const uint8_t* row, uint32_t width, int components, uint32_t rowsSoFar);
double distImageMeasure(const DistImageStats* stats);
// The encoder an image's samples get: the configured one, Flate or DCT by the measure under AutoFilter
// (Flate above 0.5, above 0.2 for a page the SDK paints from its document model), none for 128 bytes
// or fewer, the DCT and LZW fallbacks.
int distFinalImageFilter(DistState* state, int32_t filter, int automatic, int32_t preferred, const double* measure,
                         uint64_t dataSize, int components, int bits, int palette, int fromDocumentModel = 0);
int distPredictorParams(VmContext* ctx, VmDict* dict, int components, uint32_t columns, int bits);
// Wraps *stream in the chosen encoders and enters Filter and DecodeParms ("F" and "DP" inline).
int distAddImageFilters(VmContext* ctx, DistContent* content, DistImage* image, VmValue* stream, VmDict* dict,
                        int inlineMode, const double* measure, uint64_t dataSize);
// Control 67592: an image whose samples come encoded, copied into an XObject with its own filters.
// The block is laid out as its sender (the DOM adapter's passthrough painter) fills it: seven slots
// a source, the image's then the mask's.
struct DistEncodedSource {
    VmValue filter;            // one filter's name (or a list of names), or 0 / null
    VmValue decodeParms;       // one parameter dictionary, or 0 / null
    VmValue filters;           // the filter names as an array, or 0 / null: used when filter is not set
    VmValue decodeParmsArray;  // their dictionaries and nulls, or 0 / null: used before decodeParms
    VmValue file;              // the encoded bytes, read to their end; 0 or null: no source (no mask)
    const uint8_t* jbig2Globals;  // JBIG2Globals bytes shared by the images that name them, or null
    int32_t jbig2GlobalsLength;
};
struct DistWholeImageBlock {
    ImageRecord image;  // kind, sizes, matrix, colour, components, interpolate, colour key,
                        // bits per component of the encoded samples (0 when the filter says), Decode
    int32_t smaskInData;
    int32_t maskPolarity;  // non-zero: the mask's Decode is [1 0]
    DistEncodedSource data;
    DistEncodedSource mask;  // has a file when the image has an encoded mask
};
int distWholeImage(VmContext* ctx, DistContent* content, DistWholeImageBlock* block, DeviceNode* node);
// Control 131092: the XObject "Im<number>" placed again with the arguments' matrix and sizes.
struct DistPlaceAgainBlock {
    uint32_t flags;  // the painting road's (bit 0 a translator's matter)
    int32_t number;
    const ImageRecord* image;
};
int distPlaceImageAgain(VmContext* ctx, DistContent* content, int32_t number, const ImageRecord* image,
                        DeviceNode* node);
// The open image of a layer (when the layer closes) and the job's image digests (document reset).
void distFreeImageRecord(VmContext* ctx, DistContent* content);
void distFreeImageDigests(VmContext* ctx, DistState* state);

// --- Downsampling (distresample.cpp) ---------------------------------------------------------
// Methods: 1 Subsample, 2 Average, 3 Bicubic (cubic B-spline). components 0: 1-bit rows (not Bicubic).
struct DistResampler;
DistResampler* distResamplerNew(VmContext* ctx, int method, uint32_t srcWidth, uint32_t srcHeight, uint32_t outWidth,
                                uint32_t outHeight, int components);
// Takes source row a (rows in order); *produced is 1 when an output row went into out.
int distResamplerRow(VmContext* ctx, DistResampler* resampler, uint32_t a, const uint8_t* row, uint8_t* out,
                     int* produced);
// After the last source row: 0 when one more output row went into out, 1 when none is left.
int distResamplerFlush(VmContext* ctx, DistResampler* resampler, uint8_t* out);
void distResamplerFree(VmContext* ctx, DistResampler* resampler);
float distBicubicWeight(float x);
// The method and output size of an image of the group (0 Color, 1 Gray, 2 Mono) under the parameters:
// 0 and the source size when it is not resampled.
int distChooseResampling(DistState* state, int group, const float* imageMatrix, float xres, float yres,
                         uint32_t srcWidth, uint32_t srcHeight, uint32_t* outWidth, uint32_t* outHeight, float* scale);

// --- Colour sets (distcolourset.cpp) ---------------------------------------------------------
// The distinct colours of a fixed width, each with the index of its first appearance.
struct DistColourSet;
DistColourSet* distColourSetNew(VmContext* ctx, int width);
void distColourSetFree(VmContext* ctx, DistColourSet* set);
// 1 when the colour is in the set afterwards, 0 when there was no memory for it.
int distColourSetAdd(VmContext* ctx, DistColourSet* set, const uint8_t* colour);
// The colour's index, or -1.
int64_t distColourSetIndexOf(DistColourSet* set, const uint8_t* colour);
uint32_t distColourSetCount(const DistColourSet* set);
uint32_t distColourSetLargest(const DistColourSet* set);
int distColourSetWidth(const DistColourSet* set);
// A string of (largest index + 1) colours in index order; VMerror in the word.
VmValue distColourSetPalette(VmContext* ctx, const DistColourSet* set);
// 1 when the palette's length is a multiple of the width, the set is not empty and holds only its colours.
int distColourSetCovers(const DistColourSet* set, const uint8_t* palette, size_t length);
// Each colour takes the position of its first occurrence in the palette (0 when absent); one entry changes nothing.
void distColourSetAssignIndices(DistColourSet* set, const uint8_t* palette, size_t length);
// The fewest bits a component (1, 4 or 8) that hold every colour exactly; 8 beyond 255 colours or in other spaces.
int distPaletteBits(const DistColourSet* set, int deviceSpace);
