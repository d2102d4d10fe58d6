// The records of a distiller job: the job state, the object record, the
// file-structure state and the context of one content stream, with the
// object store's procedures. Procedures take the context first and answer 0
// or an interpreter error code unless a record or value is their result.
#pragma once

#include <cstdint>

#include "vmcore.h"

struct DistCipher;
struct PathObj;
struct ShapeObj;
struct DistColour;
struct DistFont;
struct DistPageNode;
struct DistPageMapBlock;
struct DistMap;
struct DistFileState;
struct DistContent;
struct DistState;

// Record flags.
enum : uint32_t {
    DIST_OBJ_WRITTEN = 1u << 0,
    DIST_OBJ_COMPRESS = 1u << 2,      // even when CompressPages is off
    DIST_OBJ_ASCII85 = 1u << 3,       // even when ASCII85EncodePages is off
    DIST_OBJ_NO_ASCII85 = 1u << 4,
    DIST_OBJ_NO_ENCRYPT = 1u << 5,
    DIST_OBJ_NO_COMPRESS = 1u << 6,
    DIST_OBJ_UNFILTERED = 1u << 7,    // filters applied when written
    DIST_OBJ_STAGED = 1u << 8,
    DIST_OBJ_IN_OBJSTM = 1u << 9,     // decided: goes into an object stream
    DIST_OBJ_DIRECT = 1u << 10,       // decided: written directly
    DIST_OBJ_SECTION_SHIFT = 11,      // 4 bits: linearisation section
    DIST_OBJ_KIND_SHIFT = 15,         // 4 bits: DIST_KIND_...
    DIST_OBJ_PAGE_TREE = 1u << 19,    // a node of the page tree, while a linearised file is made
};
enum : uint32_t {
    DIST_KIND_ORDINARY = 0,
    DIST_KIND_PAGE = 1,
    DIST_KIND_PAGE_ROOT = 2,
    DIST_KIND_THUMBNAIL = 3,
    DIST_KIND_CATALOG = 4,
    DIST_KIND_OBJSTM = 8,
    DIST_KIND_XREFSTM = 9,
    DIST_KIND_ENCRYPT = 10,
};

// An object of the store: made on demand, numbered when written.
struct DistObject {
    DistObject* older;
    DistObject* newer;
    DistObject* hashLink;
    VmValue name;  // page or user name it was registered under, or 0
    int32_t number;  // the file's object number; 0 or less until given
    int32_t generation;
    uint32_t id;  // from 1 in each job
    uint32_t flags;
    VmValue value;      // dictionary, array, string, number, boolean or null
    VmValue dataFile;   // a stream's filtered write end
    VmValue spillFile;  // a stream's raw spill file
    DistObject* container;  // a member's object stream
    struct DistObjStm* objstm;  // an object stream's members
    int16_t index;
    // A linearised job's staged stream data: its place in the "stage" spill file.
    int64_t stageOffset;
    int64_t stageLength;
};

// The members of an object stream and their offsets in its body spill file.
struct DistObjStm {
    VmValue body;
    DistObject** members;
    int32_t* numbers;  // the members' object numbers (a member record may be deleted before the index is written)
    int64_t* offsets;
    uint8_t capacity;  // 100 in a linearised job, else 200
    uint8_t count;
};
inline uint32_t distObjectKind(const DistObject* o) { return (o->flags >> DIST_OBJ_KIND_SHIFT) & 15u; }

// Switches of the parameters (DistState::switches).
enum : uint32_t {
    DIST_SW_COMPRESS_PAGES = 1u << 0,
    DIST_SW_ASCII85_PAGES = 1u << 1,
    DIST_SW_OPTIMIZE = 1u << 2,
};
// A node of the document lists (threads, outline entries, ...) that the pdfmark handling fills.
struct DistRecordNode {
    DistRecordNode* next;
    DistObject* record;
    int32_t page;
};
struct DistRecordList {
    DistRecordNode* head;
    DistRecordNode* tail;
};

// Output switches set by callers (nothing in the file writer sets them).
enum : uint32_t {
    DIST_OUT_FIRST_PAGE_FIRST = 1u << 25,
    DIST_OUT_NO_EOL_BEFORE_ENDSTREAM = 1u << 26,
};
// Job flags (DistState::jobFlags).
enum : uint32_t {
    DIST_JOB_DELETE_OUTPUT = 1u << 1,
    DIST_JOB_BEGUN = 1u << 2,
    DIST_JOB_NO_SECURITY = 1u << 5,
    DIST_JOB_SDK_NUMBERING = 1u << 7,
};

// The parameters that decide the file's structure, taken at their first use.
struct DistParams {
    int32_t latched;
    int32_t compatLevel;
    uint32_t switches;  // the three low bits
    int32_t compressObjects;
};

// A pdfmark scope: its local names (name to an 8-byte string holding a record's address).
struct DistScope {
    DistScope* outer;
    VmDict* names;
    uint32_t flags;  // bit 0: content output suppressed
};

// One object of an update, as the SDK keeps it.
struct DistUpdateEntry {
    DistObject* object;  // null for an object the update removes
    int32_t number;
    int32_t generation;
    int64_t offset;      // byte offset, 0 for a removed object, the index for an object-stream member
    DistObject* objstm;  // a member's object stream, or null
};

// The SDK's numbering services (incremental update of an existing document), filled by its glue.
struct DistSdkServices {
    int (*newNumber)(VmContext* ctx, DistState* state, int32_t* number, int32_t* generation);
    void (*registerObject)(VmContext* ctx, DistState* state, DistObject* object);
    void (*unregisterObject)(VmContext* ctx, DistState* state, DistObject* object);
    int32_t (*currentPage)(VmContext* ctx, DistState* state);
    int (*pageObject)(VmContext* ctx, DistState* state, int32_t page, DistObject** out);
    // The update: its map, ordered by number then generation (the entries stay the SDK's).
    int (*hasUpdateMap)(VmContext* ctx, DistState* state);
    int (*updateList)(VmContext* ctx, DistState* state, const DistUpdateEntry** entries, int32_t* count);
    int32_t (*size)(VmContext* ctx, DistState* state);
    int64_t (*prevOffset)(VmContext* ctx, DistState* state);
    // Number 0 (or less, for the encryption dictionary) when there is none.
    void (*rootRef)(VmContext* ctx, DistState* state, int32_t* number, int32_t* generation);
    void (*infoRef)(VmContext* ctx, DistState* state, int32_t* number, int32_t* generation);
    void (*encryptRef)(VmContext* ctx, DistState* state, int32_t* number, int32_t* generation);
    // The two file identifiers; lengths 0 when there are none.
    void (*fileIds)(VmContext* ctx, DistState* state, const uint8_t** first, int32_t* firstLength,
                    const uint8_t** second, int32_t* secondLength);
    // Where a written object went: its offset, or its index in the object stream.
    void (*recordPlace)(VmContext* ctx, DistState* state, int32_t number, int32_t generation, int64_t offset,
                        DistObject* objstm);
};

// One cross-reference entry: offset (-1 not yet written) and the second word.
struct DistXrefEntry {
    int64_t offset;
    int64_t second;
};
inline constexpr uint32_t kDistXrefChunk = 8192;

// The host hooks, copied into the job when the device opens.
struct distHostInterface {
    uint32_t flags;
    void (*beginDocument)(VmContext* ctx, DistState* state);
    int (*opened)(VmContext* ctx, DistState* state, void* host);
    int (*page)(VmContext* ctx, DistState* state, void* data, int result);
    void* pageData;
    // The /Encrypt dictionary of a secured file (a new dictionary), 0 for none, or an error code in the word.
    VmValue (*encryptDict)(VmContext* ctx, DistState* state, void* user);
    // The security handler, asked once a job: the file key (a string) in handler, or 0 for no security.
    int (*security)(VmContext* ctx, DistState* state, void* user, VmValue* handler);
    // Whether the metadata streams are encrypted: 1 yes, 0 no.
    int (*encryptMetadata)(VmContext* ctx, DistState* state, void* user);
    // Validates a dictionary given as the Security parameter.
    int (*securityParams)(VmContext* ctx, DistState* state, VmValue dict, void* user);
    void* userData;
};

// An encode filter with its decoder, by system name, and its parameters or null.
struct DistFilterPair {
    int encode;
    int decode;
    VmValue params;
};

// The state of one distiller job.
struct DistState {
    // Parameters.
    int32_t compatLevel;  // ten times the PDF version
    int32_t compressObjects;  // 0 None, 1 Tags, 2 All
    uint32_t switches;
    DistParams latched;
    uint32_t jobFlags;
    // Output.
    char* outputName;
    char* spillPrefix;
    VmValue outputFile;
    // The object list.
    DistObject* newest;
    uint32_t nextId;
    // The cross-reference table.
    uint32_t xrefCapacity;
    int32_t xrefLast;  // the last reserved number
    DistXrefEntry** xrefChunks;
    uint32_t xrefChunkCount;
    // Document objects.
    DistObject* catalog;
    DistObject* info;
    DistObject* pageRoot;
    int32_t pageCount;  // pages begun so far
    DistMap* names;     // the global names
    DistScope* scope;   // innermost pdfmark scope
    VmValue fileId;     // 16-byte string, or 0
    char scratch[512];
    DistFileState* file;
    const DistSdkServices* sdk;
    distHostInterface host;
    uint32_t outputSwitches;  // DIST_OUT_...
    // The font list.
    int32_t fontCount;
    int32_t fontCapacity;
    DistFont** fonts;
    // The trees and page map of the page-writing half.
    DistPageNode* pageTree;
    DistPageMapBlock* pageMapFirst;
    DistPageMapBlock* pageMapLast;
    uint8_t incrementalUpdate;
    int32_t kernDecimals;  // decimals of TJ adjustments: 0 for PostScript jobs
    // Security (distsecurity.cpp).
    VmValue securityDict;    // the kept copy of the Security parameter, or 0
    VmValue fileKey;         // the security handler's file key once asked, or 0
    VmValue pubSecSeed;      // the public-key seed (20 bytes), or 0
    VmValue pubSecEnvelopes; // the recipients' envelopes (array of strings), or 0
    DistObject* encryptRecord;  // the written /Encrypt dictionary, or null
    int32_t securityError;   // the security hook's failure, returned by every later encryption
    uint8_t securityAsked;   // the security hook has been asked
    uint8_t cryptFilterLengthInBytes;  // AcrobatCryptFilterLength
    // Document lists (distdocument.cpp), oldest first.
    DistRecordList threadList;
    DistRecordList outlineList;
    DistRecordList annotationList;  // with the page each belongs to
    DistRecordList beadList;
    DistRecordList thumbnailList;
};

inline constexpr uint32_t kDistBuckets = 65536;

// The file structure of a job.
struct DistFileState {
    DistState* state;
    DistContent* content;  // the current content context
    uint32_t objectCount;
    DistObject* buckets[kDistBuckets];  // by the low 16 bits of the id
    DistObject** idTable;  // id to record, while a linearised file is assembled
    uint32_t idTableSize;
    DistObject* objectStream;  // the current object stream, or null
    uint8_t objectStreamsOn;
    // Linearisation (distlinear.cpp).
    VmValue stage;  // the staged stream data of a linearised job
    void* linear;   // the assembly's tables while a linearised file is made
    void (*freeLinear)(VmContext* ctx, DistFileState* fs);
};

// The state of one content stream being written (page, form, pattern, ...).
struct DistContent {
    DistState* job;
    VmValue file;       // the content stream's data
    VmDict* usedFonts;  // the page's used-font dictionary, or null
    char line[1024];    // scratch line
    uint8_t pageBegun;  // this content has begun its page
    // The text state in force.
    uint8_t inText;
    uint8_t leadingKnown;
    uint8_t nextLineDue;
    int32_t fontInForce;        // -1: none
    int32_t renderModeInForce;  // -1: none written
    float charSpacing;
    float wordSpacing;
    float leading;
    int32_t positionDecimals;
    float lineStartX;
    float runStartX, runStartY;
    // The current run.
    int32_t runFont;
    int32_t runRenderMode;
    DistColour* runFill;
    DistColour* runStroke;
    // The pending paint.
    PathObj* pendingPath;    // counted, or null
    ShapeObj* pendingShape;  // counted, or null
    uint8_t paintMode;       // bits 0-1: 0 fill, 1 stroke, 2 fill then stroke, 3 none; bit 2 clip
    uint8_t fillRule;        // 1 even-odd
    uint8_t clipRule;        // 1 even-odd
    uint8_t sameAsClip;
    uint32_t flags;  // DIST_CONTENT_...
    float matrix[6];  // device space to the content's user space
    float lineWidthScale;
    // The line state last written.
    int32_t writtenCap, writtenJoin;
    float writtenFlatness, writtenMiterLimit, writtenLineWidth;
    int32_t writtenDash;
    uint8_t savedPaintMode;  // while a glyph-outline path is shown as text
};
enum : uint32_t {
    DIST_CONTENT_SAVE_PENDING = 0x1,
    DIST_CONTENT_CLOSE_ON_PAINT = 0x2,
    DIST_CONTENT_GLYPH_REPLAY = 0x4,    // a glyph-outline path is being shown as text
    DIST_CONTENT_GLYPHS_AS_PATH = 0x8,  // glyph outlines are painted as a path
};

// --- The object store -------------------------------------------------------------------------
int distNewFileState(VmContext* ctx, DistState* state);
DistObject* distNewObject(VmContext* ctx, DistState* state);
int distNewObjectWithDict(VmContext* ctx, DistState* state, DistObject** out, int32_t n, VmDict** dict);
VmDict* distObjectDict(VmContext* ctx, DistObject* object, int32_t capacity);
VmArray* distObjectArray(VmContext* ctx, DistObject* object, int32_t length);
// The registered name made executable, else "/%%/id"; an error code in the word when interning fails.
VmValue distObjectRefName(VmContext* ctx, DistState* state, DistObject* object);
// "/%%!/number,generation"; rangecheck in the word when the text would pass 511 bytes.
VmValue distSdkRefName(VmContext* ctx, DistState* state, int32_t number, int32_t generation);
int distNamedObject(VmContext* ctx, DistContent* content, VmValue name, DistObject** out);
int distPageObject(VmContext* ctx, DistContent* content, int32_t page, DistObject** out);
// create -1 finds only, 0 makes only page objects, 1 makes any missing object.
int distLookupObject(VmContext* ctx, DistContent* content, int scope, VmValue name, int create, DistObject** out);
int distRegisterObjectName(VmContext* ctx, DistState* state, DistObject* object, int scope, VmValue name);
void distSetObjectKind(DistObject* object, uint32_t kind);
DistObject* distDeleteObject(VmContext* ctx, DistState* state, DistObject* object);
void distFreeAllObjects(VmContext* ctx, DistState* state);
void distResetObjectStore(VmContext* ctx, DistState* state);
// The next file object number, its entry not yet written; -1 when memory runs out.
int32_t distReserveObjectNumber(VmContext* ctx, DistState* state);
DistXrefEntry* distXrefEntry(DistState* state, int32_t number);
const DistParams* distParams(DistState* state);
// A value fit to be stored in a PDF object: the result's reference is the caller's; an error code in the word.
VmValue distResolveValue(VmContext* ctx, DistContent* content, VmValue value);
int distApplyObjdef(VmContext* ctx, DistContent* content, VmArray* pairs, DistObject* object);

// --- The output file, spill files and streams -------------------------------------------------
// Opens the output file (telling the host once that the document begins), writes the header when
// asked and makes the file identifier.
int distOpenOutput(VmContext* ctx, DistState* state, int writeHeader);
int distWriteHeader(VmContext* ctx, DistState* state, VmValue file);
int distMakeFileId(VmContext* ctx, DistState* state);
int distCloseOutput(VmContext* ctx, DistState* state);
// "%temp%q" + the spill prefix + the base name; limitcheck when it does not fit.
int distTempFileName(DistState* state, const char* base, char* buffer, size_t size);
VmValue distOpenTempFile(VmContext* ctx, DistState* state, const char* base, int mode);
VmValue distCreateTempFile(VmContext* ctx, DistState* state, const char* base);
int distDeleteTempFile(VmContext* ctx, DistState* state, const char* base);
int distChooseStreamFilters(VmContext* ctx, DistState* state, DistObject* object, int room, int* count,
                            DistFilterPair* pairs);
// Makes the record a stream: its spill file "cs<id>", the encode filters over it as its data file,
// /Filter and /DecodeParms in its dictionary.
int distBeginStream(VmContext* ctx, DistState* state, DistObject* object);
DistObject* distNewStream(VmContext* ctx, DistState* state);
int distNewStreamObject(VmContext* ctx, DistState* state, DistObject** out, int32_t n, VmDict** dict, VmValue* data);
int distWriteHexString(VmContext* ctx, VmValue file, const VmString* string);

// --- Object writing and the cross-reference section -------------------------------------------
// Writes the record once, numbering it now, and releases its value.
int distWriteObject(VmContext* ctx, DistContent* content, DistObject* object);
int distWriteObjectKeepValue(VmContext* ctx, DistContent* content, DistObject* object);
int distEmitObject(VmContext* ctx, DistContent* content, DistObject* object, int release);
int distWriteObjectBody(VmContext* ctx, DistContent* content, VmValue file, DistObject* object, int inObjectStream,
                        int release);
int distInObjectStream(DistState* state, DistObject* object);
int distNewObjectStream(VmContext* ctx, DistState* state, DistObject** out);
int distObjectStreamBody(VmContext* ctx, DistState* state, DistObject* objstm, VmValue* out);
int distFinishObjectStream(VmContext* ctx, DistContent* content, DistObject* objstm);
DistObject* distObjectById(DistState* state, uint32_t id);
int distFillXrefStream(VmContext* ctx, DistContent* content, DistObject* stream, VmDict* dict, int32_t first, int32_t last);
// Makes the record a stream of rows of the given width, Flate with the up predictor unless never compressed.
int distBeginXrefStreamData(VmContext* ctx, DistState* state, DistObject* stream, VmDict* dict, int columns);
// "%010lld %05d %c \n"; limitcheck for an offset past ten digits.
int distWriteXrefEntry(VmContext* ctx, VmValue file, int64_t offset, int32_t generation, char kind);
int distWriteXref(VmContext* ctx, DistContent* content, VmValue file, int64_t previous);
int distWriteTrailer(VmContext* ctx, DistState* state, VmValue file, int32_t size, int64_t startxref,
                     DistObject* encryption);
// The cross-reference section and trailer after the last object.
int distWriteEndOfFile(VmContext* ctx, DistContent* content);
// Flushes and closes a stream record's data end into its spill file.
int distCloseStreamData(VmContext* ctx, DistObject* object);
// Dictionary, "stream", the source's bytes (encrypted in a secured job) and "endstream".
int distWriteStreamRange(VmContext* ctx, DistContent* content, VmValue file, DistObject* object, int32_t number,
                         VmValue source, int64_t start, int64_t length);

// --- Linearisation (distlinear.cpp) -----------------------------------------------------------
// Whether the job writes a linearised file (the latched Optimize).
int distLinearised(DistState* state);
// Moves a record's stream data to the "stage" file; nothing reaches the output yet.
int distLinStage(VmContext* ctx, DistContent* content, DistObject* object);
// The whole end of a linearised job: classification, numbering, the parts, hints and assembly.
int distWriteLinearizedFile(VmContext* ctx, DistContent* content);
inline uint32_t distLinSection(const DistObject* o) { return (o->flags >> DIST_OBJ_SECTION_SHIFT) & 15u; }

// --- Security (distsecurity.cpp) -------------------------------------------------------------
// The settings a Security dictionary gives at a level.
struct DistSecuritySettings {
    VmValue ownerPassword;  // strings (not counted), or 0
    VmValue userPassword;
    VmValue recipients;     // an array, or 0
    int32_t permissions;    // P
    uint8_t encryptMetadata;
    int32_t v, r;
    int32_t keyLength;      // in bytes
    int32_t method;         // 1 RC4, 2 AESV2, 4 AESV3
    int32_t level;          // the level the choice was made at
};
// Fills the four security hooks with the standard ones.
void distInstallSecurityHooks(distHostInterface* host);
// The Security parameter: kept as a deep copy once the check hook accepts it.
int distSetSecurityParam(VmContext* ctx, DistState* state, VmValue value);
int distReadSecurityParams(VmContext* ctx, DistState* state, VmValue dict, int requested, DistSecuritySettings* out);
int distPermissionsWord(VmValue value, int32_t r, int32_t* out);
// 1 RC4, 2 AESV2, 4 AESV3; 0 when the kept dictionary cannot be read.
int distCryptMethod(VmContext* ctx, DistState* state);
int distComputeFileKey(VmContext* ctx, DistState* state, VmValue* key);
VmValue distBuildEncryptDict(VmContext* ctx, DistState* state);
VmValue distSetupPublicKeySecurity(VmContext* ctx, DistState* state);
int distMetadataEncrypted(VmContext* ctx, DistState* state);
int distCheckSecurityParams(VmContext* ctx, DistState* state, VmValue dict);
// Whether strings and streams of the job are encrypted (asks the security hook once).
int distHasSecurity(VmContext* ctx, DistState* state);
// A cipher keyed for the object (generation 0); released with distEndObjectCrypt.
int distObjectCryptContext(VmContext* ctx, DistState* state, int32_t objectNumber, DistCipher** out);
void distEndObjectCrypt(VmContext* ctx, DistCipher* cipher);
// The /Encrypt record, written at once; null when the host gives no dictionary.
int distWriteEncryptDict(VmContext* ctx, DistContent* content, DistObject** out);
void distFreeSecurity(VmContext* ctx, DistState* state);
// The accessors of the host hooks and values.
inline VmValue distFileId(DistState* state) { return state->fileId; }
inline VmValue distSecurityDict(DistState* state) { return state->securityDict; }
inline void* distHostUserData(DistState* state) { return state->host.userData; }
// The latched level once latched, else the level as set.
int32_t distLevelRequested(DistState* state);
// Latches the parameters and answers the level (11 to 20).
int32_t distLevel(DistState* state);

// --- Document objects (distdocument.cpp) ---------------------------------------------------
// Appends a record to a document list.
int distAppendRecordNode(VmContext* ctx, DistRecordList* list, DistObject* record, int32_t page);
void distFreeRecordNodes(VmContext* ctx, DistRecordList* list);
// The /Threads array of the thread list, into the catalog's dictionary.
int distWriteThreads(VmContext* ctx, DistContent* content, VmDict* catalog);
// The outline tree of the outline list: /Count N on an entry takes the next |N| entries as its
// children (closed when negative); the catalog gets /Outlines.
int distWriteOutlines(VmContext* ctx, DistContent* content);
// The annotations and beads of the pages begun so far as their /Annots and /B arrays; those of
// later pages stay in their lists.
int distWritePageAnnots(VmContext* ctx, DistContent* content);
int distWritePageBeads(VmContext* ctx, DistContent* content);
int distAttachPageArrays(VmContext* ctx, DistContent* content, DistRecordList* list, const char* key);
// A page raster for thumbnails: bounds in pixels (x1 and y1 exclusive), the row stride, and
// either interleaved 8-bit samples, four bytes a pixel of which the first three are red, green
// and blue (plane mode 1), three 1-bit planes (3) or one (any other); in a 1-bit row pixel i is
// bit i mod 8 of byte i / 8, from the least significant bit.
struct DistPageRaster {
    int32_t x0, x1, y0, y1;
    int64_t stride;
    int32_t planeMode;
    const uint8_t* planes[3];
};
// The reduction factor of a raster: at least 8 (24 with three planes), larger when the raster
// is over 106 pixels wide or high.
int32_t distThumbnailFactor(const DistPageRaster* raster);
// Set bits in the size x size block whose top-left pixel is bit firstBit of the row.
int32_t distCountBlockBits(const uint8_t* row, int64_t stride, int64_t firstBit, int32_t size);
// The thumbnail's pixels (one byte a pixel for gray, three for colour), each block's mean.
int distThumbnailDownsample(const DistPageRaster* raster, int32_t factor, uint8_t* out, int32_t* width,
                            int32_t* height, int* colour);
// Makes the page's /Thumb image from the raster, turned by rotation quarter turns.
int distMakeThumbnail(VmContext* ctx, DistContent* content, DistObject* page, int rotation,
                      const DistPageRaster* raster);
// A dictionary with entries or an array of two or more becomes an object of its own when object
// streams and Optimize are on (its reference name replaces it).
int distIndirectIfCompressed(VmContext* ctx, DistContent* content, VmValue* value);

// --- Incremental update (distincremental.cpp) ------------------------------------------------
// The end of an update: its cross-reference section (or stream) and trailer after the last object.
int distWriteUpdateXref(VmContext* ctx, DistContent* content);
int distWriteUpdateTrailer(VmContext* ctx, DistContent* content, VmValue file, int32_t size, int64_t previous,
                           int64_t startxref);
int distFillUpdateXrefStream(VmContext* ctx, DistContent* content, DistObject* stream, VmDict* dict);
int distWriteUpdateXrefStream(VmContext* ctx, DistContent* content, VmValue file, DistObject* stream,
                              int64_t previous);
int distWriteUpdateId(VmContext* ctx, DistState* state, VmValue file);

// --- Small value operations -------------------------------------------------------------------
int distStringEqual(const VmString* a, const VmString* b);
int distStringEqualSafe(VmValue a, VmValue b);
int distPutRealArray(VmContext* ctx, VmDict* dict, int sysName, const float* values, int32_t count, const float* defaults);
int distPutRealArrayName(VmContext* ctx, VmDict* dict, VmValue key, const float* values, int32_t count,
                         const float* defaults);
int distPutIntArray(VmContext* ctx, VmDict* dict, VmValue key, const int32_t* values, int32_t count);
int distPutIntArraySys(VmContext* ctx, VmDict* dict, int sysName, const int32_t* values, int32_t count);
// A new array of reals; an error code in the word.
VmValue distRealArray(VmContext* ctx, const float* values, int32_t count);
void distFreeBlockList(VmContext* ctx, void** head);
