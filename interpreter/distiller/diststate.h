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
struct DistColourSpace;
struct DistGStateNode;
struct DeviceNode;

// What the distiller keeps for the job (values, files, filters) is made in
// global VM: a page of a PDF file runs inside its own save, and the restore
// at its end would take local objects made meanwhile from under the job.
struct DistGlobalAlloc {
    explicit DistGlobalAlloc(VmContext* ctx) : ctx(ctx), saved(ctx->allocMode) { ctx->allocMode = 8; }
    ~DistGlobalAlloc() { ctx->allocMode = saved; }
    DistGlobalAlloc(const DistGlobalAlloc&) = delete;
    DistGlobalAlloc& operator=(const DistGlobalAlloc&) = delete;
    VmContext* ctx;
    uint32_t saved;
};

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
    DIST_OBJ_DEFINED = 1u << 20,      // made by the OBJ pdfmark: written at the end of the job at the latest
    DIST_OBJ_MARK_STREAM = 1u << 21,  // the OBJ pdfmark made it a stream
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
    DIST_JOB_RAM_DEVICE = 1u << 4,  // a "%ram%" device exists
    DIST_JOB_NO_SECURITY = 1u << 5,
    DIST_JOB_SDK_NUMBERING = 1u << 7,
    DIST_JOB_NEW_FORMS = 1u << 8,  // the SDK's queued appearance forms are being painted
    DIST_JOB_REMOVE_DUP_CNTRMASK = 1u << 10,  // duplicate counter masks removed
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
    struct DistNamedImage* namedImages;  // NI entries made in this namespace, newest first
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

// The SDK glue's numbering services, installed by the glue: what a job in SDK
// numbering mode (the "dist" device's second switch) numbers and registers its objects with.
extern const DistSdkServices* distSdkServicesHook;

// The SDK glue's named requests, installed by the glue: E_none for a name that is not one of them.
extern int (*distSdkRequestHook)(VmContext* ctx, DistContent* content, void* node, VmValue name);

// The SDK glue's device controls, installed by the glue: *handled 0 for a code that is not one of them.
extern int (*distSdkControlHook)(VmContext* ctx, DistContent* content, DeviceNode* node, int code, void* block,
                                 size_t size, int* handled);

// One cross-reference entry: offset (-1 not yet written) and the second word.
struct DistXrefEntry {
    int64_t offset;
    int64_t second;
};
inline constexpr uint32_t kDistXrefChunk = 8192;

// Orientation and copy counts from document structuring comments.
struct DistDscRecord {
    uint8_t viewingSeen;
    int16_t viewingRotation;  // 0, 90, 180 or 270
    uint8_t pageOrientationSeen;
    uint8_t pageLandscape;
    uint8_t copiesSeen;
    int32_t copies;
    // The page record only.
    uint8_t orientationSeen;
    uint8_t orientationLandscape;
    uint8_t qxd;  // the title ends in ".qxd"
};
struct DistDscSaved;
struct DistDsc {
    DistDscSaved* stack;  // states of the documents that embed the current one
    int32_t depth;
    uint8_t inDefaults;
    DistDscRecord defaults;
    DistDscRecord page;
};
struct DistDscSaved {
    DistDsc state;
};

// The job ticket while CreateJobTicket is on (distjobticket.cpp).
struct DistJobTicket {
    VmValue pageDevice;  // counted copy kept when the page device changes, or 0 for the graphics state's
    int32_t first, last;  // the current page range, from 1; first 0 before the first page
    float width, height;
    float maxWidth, maxHeight, minWidth, minHeight;
    // The media of the current range.
    float resolution[2];
    float size[2];
    float weight;
    uint8_t switches;  // ManualFeed, MirrorPrint, NegativePrint, Tumble, Duplex
    VmValue media[3];  // MediaColor, MediaType, MediaClass: counted strings or 0
    VmDict* ticket;    // the first range's F, MS, MU and PL
    VmArray* ranges;   // page-range entries, grown by 10
    int32_t rangeCount;
};

// One entry of the Panose table: a font name and its 12-byte classification.
struct DistPanose {
    DistPanose* next;
    uint8_t number[12];
    char name[1];  // NUL-terminated, allocated to its length
};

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

// The page end and the end of the job (the page-writing half's distpage.cpp and distendjob.cpp).
struct DistTree;
struct DistPageEnd {
    uint8_t suppressed;      // an EndPage answered false: nothing of this page is written
    uint8_t shown;           // the page-end steps ran since the page began
    uint8_t endPagePending;  // the end of the job owes the EndPage call with reason 2
    uint8_t transparency;    // the page used transparency
    uint8_t keepGraphics;    // the page device keeps the chain's graphics state between pages
    float offset[2];         // the page offset of the page-offset control call
    float size[2];           // the page size from the page device
    float crop[4];           // this page's crop box x0, x1, y0, y1; empty while x0 >= x1
    float nextCrop[4];       // the one prepared for the next page
    int32_t requestedRotation;   // degrees, from the page-rotation control call
    int32_t sdkRotation;         // quarter turns set by the SDK; -1 none
    int32_t deviceQuarterTurns;  // the page device's own rotation
    uint32_t textDirections[4];  // glyphs advancing right, up, left, down
    int32_t copies;              // the job's copy count
    int64_t outputPages;         // pages finished by the job
    DistTree* embeddedFiles;     // the EmbeddedFiles and Dests name trees, or null
    DistTree* dests;
    VmDict* docInfo;             // the DOCINFO entries, or null
    VmValue trapped;             // a name, or 0
    // The SDK bridge's page-finished hook, or null.
    int (*pageFinished)(VmContext* ctx, DistState* state);
};

// What the "dist" output device gives the job when it makes it.
struct DistDeviceSettings {
    int64_t rasterMemoryLimit;  // the budget of a page thumbnail's raster
    int32_t count;
    float kernStep;        // rounding step of TJ adjustments
    float kernMultiplier;  // 10 to the power kernDecimals
    DeviceNode* below;     // the chain's top before "@dist" went on
    char* fileName;        // owned copies of the options
    char* tempPath;
    int32_t pageWidth, pageHeight;  // points
    float scale[2];
    uint16_t text[3];  // UTF-16, NUL-terminated
    float settings[4];
    int32_t further;
    VmValue encodings[3];  // two encoding names and an empty entry
    void* tempDevice;      // the "%temp%" device's state, or null
    VmValue pageParams;    // the page set-up's copy of the request's device keys, or 0
    uint8_t domSetup;      // "@distpage" is the base: the SDK paints DOM pages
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
    // Font capture (distfont.cpp): the anonymous-font counter, the standard Latin set
    // (made on first use), and the interpreter's Identity-font option.
    int32_t anonymousFonts;
    VmDict* latinSet;
    uint8_t identityFontOption;
    // The trees and page map of the page-writing half.
    DistPageNode* pageTree;
    DistPageMapBlock* pageMapFirst;
    DistPageMapBlock* pageMapLast;
    uint8_t incrementalUpdate;
    int32_t kernDecimals;  // decimals of TJ adjustments: 0 for PostScript jobs
    DistDeviceSettings device;  // set by the "dist" device

    // --- The painting side: parameters (distparams.cpp), colour spaces (distcolourspace.cpp),
    // shared graphics-state dictionaries (distcontent.cpp). Switch bits DIST_SW_... above
    // CompressPages, ASCII85EncodePages and Optimize live in `switches`, DIST_SW2_... here.
    VmDict* storedParams;  // what currentdistillerparams answers
    uint32_t switches2;
    int32_t colourConversion;  // 0 LeaveColorUnchanged, 1 UseDeviceIndependentColor, 2 UseDeviceDependentColor
    int32_t transferInfo;      // 0 Apply, 1 Remove, 2 Preserve
    int32_t autoRotatePages;
    int32_t imageFilters[4];       // Color, Gray, Mono, Rendered: system-name index, -1 none or not a system name
    int32_t imageResolutions[3];   // Color, Gray, Mono
    int32_t downsampleTypes[3];    // 0 none, 1 Subsample, 2 Average, 3 Bicubic
    int32_t imageMemory;
    int32_t maxThumbnailMemory;
    int32_t inlineImageThreshold;
    int32_t glyphTableSize;  // -1 Auto
    int32_t offOptimizations;
    int32_t offTulnOptimizations;
    // Host fonts: the CIDRemap tables read (remap name to string) and the HostFontInfo category's status
    // (bit 0 known, bit 1 present), for the whole job.
    VmDict* hostRemapCache = nullptr;
    uint8_t hostFontInfoStatus = 0;
    int16_t rotateLandscapeToPortrait;
    int16_t rotatePortraitToLandscape;
    uint32_t dscOrientationSkip;  // complement of ParseDSCCommentsForOrientation
    uint16_t* profiles[3];        // CalGrayProfile, CalRGBProfile, CalCMYKProfile as UTF-16, or null
    int32_t profileLengths[3];
    VmValue pdfxTrapped;  // a name, or 0
    VmValue* alwaysEmbed;  // null-terminated name lists, or null
    VmValue* neverEmbed;
    VmValue panoseDB;  // counted strings, or 0
    VmValue defaultPanoseStyle;
    // The colour-space registry: the list newest first and 256 buckets by the key's first byte.
    DistColourSpace* colourSpaces;
    DistColourSpace* colourBuckets[256];
    int32_t colourSpaceCounter;  // "CS%d"
    // Graphics-state dictionaries shared by digest for the whole job.
    VmDict* gstateDigests;
    int32_t gstateCounter;  // "GS%d"
    uint32_t paintFlags;    // DIST_PAINT_...
    uint32_t jobPaintFlags;  // the SDK job's paint flags, taken when the job opens (bit 1 PDF/X, bit 2 PDF/A)
    VmDict* capturedFunctions;  // digest name -> reference name of a function captured for an object
    VmDict* patternNames;       // pattern identity -> "PT%d"
    int32_t patternCounter;
    DistDsc dsc;  // distdsc.cpp
    int32_t overprintModeRequest;  // setoverprintmode: 0 none, 1 false, 2 true
    int32_t userUnit;              // 0: none
    char* ownedOutputName;         // the copy distsetfilename made, or null
    DistJobTicket* jobTicket;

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
    DistPageEnd pages;
    // Captured images (distiller2/distimage.cpp): the "Im%d" counter, the number of the image last
    // placed (-1 none), and the content digests of the images written ("%llx" -> number).
    int32_t imageCounter;
    int32_t currentImage;
    uint8_t clipOverride;  // images are captured even where the clip suppresses painting
    VmDict* imageDigests;
    VmDict* jbig2Globals;  // "%llx" of the globals' bytes -> reference name of their stream
    // Function objects of compiled records, shadings and shading patterns, halftones and their
    // captured procedures (distiller2/distfunctionobjects.cpp, distshading.cpp, disthalftone.cpp).
    VmDict* functionObjects;  // serial (integer) or digest (name) -> reference name
    struct DistPatternStore* patternStore;
    struct DistHalftoneEntry* halftones;  // newest first
    VmDict* spotFunctions;    // procedure digest name -> spot function name or reference name
    VmDict* spotSignatures;   // 289 sample bytes as a name -> spot function name
    VmDict* transferFunctions;  // procedure digest name -> reference name
    VmDict* cieCaptures;        // space digest name -> sample dictionary (distiller2/distcie.cpp)
    // Form XObjects and soft masks (distiller2/distforms.cpp), function resources (distfunction.cpp).
    struct DistFormStore* forms;
    // The Type 3 glyph captures open (distiller2/distt3capture.cpp): the end of the job detaches them.
    struct DistContent* type3Captures;
    struct DistFunctionRecord* functionRecords;
    // Marked-content sequences open, newest first, and the "MC%d" counter (distpdfmark.cpp).
    struct DistMarkEntry* markStack;
    int32_t propertyCounter;
    struct DistLabelState* labels;  // page labels (distiller2/distpagelabels.cpp), made by the first PAGELABEL
    DistRecordList definedList;     // objects of OBJ pdfmarks (distiller2/distpdfmarkobj.cpp)
    int32_t psCounter;              // "PS%d" of the PS pdfmark's XObjects
    struct DistNamedImage* namedImages;  // NI entries made while no namespace is open, newest first
    // Counts the frees of the document's objects and records (distResetDocument, distResetObjectStore):
    // a content begun under another count names objects that are gone.
    uint32_t storeGeneration;
    // Record values replaced while a save covering global VM was open, older than it: its restore
    // brings them back (diststore.cpp).
    struct DistReplacedValue* replacedValues;
};
// Further parameter switches (DistState::switches).
enum : uint32_t {
    DIST_SW_DO_THUMBNAILS = 1u << 3,
    DIST_SW_MONO_THUMBNAILS = 1u << 4,
    DIST_SW_EMBED_ALL_FONTS = 1u << 5,
    DIST_SW_EMBED_BASE14 = 1u << 6,
    DIST_SW_SUBSET_FONTS = 1u << 7,
    DIST_SW_PRESERVE_OVERPRINT = 1u << 8,
    DIST_SW_UCR_BG_PRESERVE = 1u << 9,
    DIST_SW_PRESERVE_HALFTONE = 1u << 10,
    DIST_SW_AUTOFILTER_COLOR = 1u << 11,
    DIST_SW_DOWNSAMPLE_COLOR = 1u << 12,
    DIST_SW_ENCODE_COLOR = 1u << 13,
    DIST_SW_AUTOFILTER_GRAY = 1u << 14,
    DIST_SW_DOWNSAMPLE_GRAY = 1u << 15,
    DIST_SW_ENCODE_GRAY = 1u << 16,
    DIST_SW_DOWNSAMPLE_MONO = 1u << 17,
    DIST_SW_ENCODE_MONO = 1u << 18,
    DIST_SW_CMYK_TO_RGB = 1u << 19,
    DIST_SW_PREDICTOR_COLOR = 1u << 20,
    DIST_SW_PREDICTOR_GRAY = 1u << 21,
    DIST_SW_PREDICTOR_MONO = 1u << 22,
    DIST_SW_CREATE_JOB_TICKET = 1u << 23,
    DIST_SW_ALWAYS_EMBED_ALL = 1u << 24,
    DIST_SW_ALLOW_PS_XOBJECTS = 1u << 25,
    DIST_SW_ALLOW_TRANSPARENCY = 1u << 26,
    DIST_SW_EMBED_DISK_CID = 1u << 27,
    DIST_SW_OPM = 1u << 28,
    DIST_SW_REPLACE_UNDERSCORES = 1u << 29,
    DIST_SW_CRYPT_FILTER_LENGTH = 1u << 30,
};
// DistState::switches2.
enum : uint32_t {
    DIST_SW2_IMAGE_DIRECT_INDEXED = 1u << 0,
    DIST_SW2_FORCE_PAGE_GROUP = 1u << 1,
    DIST_SW2_VIEWER_PREFERENCES = 1u << 2,
    DIST_SW2_PARSE_DSC = 1u << 3,
    DIST_SW2_PANOSE = 1u << 4,
};
// DistState::paintFlags.
enum : uint32_t { DIST_PAINT_COLOUR_WRITTEN = 1u << 0 };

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

// The graphics state as the PDF reader will see it.
struct DistMirror {
    uint32_t flags;  // bit 0 overprint, bit 2 stroke adjustment, bit 8 overprint mode
    float smoothness;
    float flatness;
    float lineValues[2];  // kept by the painting code; kDistUnset until known
};
inline constexpr float kDistUnset = -654321.8125f;
enum : uint32_t { DIST_MIRROR_OVERPRINT = 1u << 0, DIST_MIRROR_STROKE_ADJUST = 1u << 2, DIST_MIRROR_OPM = 1u << 8 };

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
    // The interpreter's matrix when a width last needed the written matrix changed, and whether it
    // keeps angles: until a change, the written matrix is the page's.
    float writtenLineMatrix[6];
    uint8_t writtenLineKeepsAngles;
    uint8_t savedPaintMode;  // while a glyph-outline path is shown as text
    int32_t type3Capture;    // 1 + the record of the Type 3 font whose glyph procedure this captures; 0 none
    struct DistT3Capture* t3;  // the glyph description this content captures (distiller2/distt3capture.cpp), or null

    // --- The painting side (distcontent.cpp, distcolour.cpp) ---
    DistContent* parent;  // the page's context of a form or pattern
    DistContent* shadow;  // the old state kept when the context was renewed in place
    DistObject* stream;   // the content stream's record once begun
    uint32_t nesting;     // 1 for a page, twice the parent's below it
    uint32_t contentFlags;   // DIST_CF_...
    uint32_t contentFlags2;  // bit 0: colour operators may be written
    float baseMatrix[6];
    float ctm[6];      // the matrix as last written, relative to the base
    float ctmBase[6];  // its product with the base
    float scale;
    DistColour* colours;  // DIST_COLOUR_SLOTS records, made with the context
    DistMirror mirror;    // the graphics state as the reader will see it
    // ExtGState values to write.
    VmValue blackGeneration, undercolour, transfer[4], halftone;  // counted, or VM_NULL
    VmValue renderingIntent;  // a name
    VmValue blackPoint;       // a name or boolean
    VmDict* extraGState;
    VmValue lastGState;  // the name of the last "gs" written, or 0
    DistGStateNode* stack;
    int32_t qDepth;
    VmDict* resources[7];  // DIST_RES_...
    VmValue duotoneSpace;  // the expanded space of the last duotone record made, counted, or 0
    VmValue imageSpaceOverride;  // the image colour space given by a request, or 0
    // The space a colour-conversion layer asks the next image to be written in (counted), with its family.
    VmValue colourSpaceOverride;
    uint32_t colourSpaceOverrideFamily;
    // The Panose table of the base content (distdsc.cpp).
    DistPanose* panose;
    uint8_t panoseSupport;
    uint8_t defaultPanose[12];
    int32_t textRenderMode;  // dist_settextrendermode
    struct DistImage* image;  // the image being captured (distiller2/distimage.cpp), or null
    uint32_t imageRequests;   // DIST_IMGREQ_...: requests for the next image, set by control codes
    int32_t softMaskImage;    // the "Im%d" number of the next image's soft mask (DIST_IMGREQ_SOFT_MASK)
    // Values for the next image XObject (counted, 0 when none): extra keys of its dictionary (131081)
    // and of its mask's (131082), its /OC (131090) and its /Alternates (131091).
    VmValue pendingImageKeys;
    VmValue pendingMaskKeys;
    VmValue pendingOc;
    VmValue pendingAlternates;
    // Painting not captured while either word is non-zero (as while a Type 3 glyph is captured), and
    // painting cut by the clip; the document's clipOverride captures images all the same.
    int32_t captureBlocking[2];
    uint8_t clipSuppressed;

    // --- Device layer and path painting (distlayers.cpp, distpaintpath.cpp) ---
    struct DeviceNode* layerNode;  // the layer node writing this content, or null
    uint8_t culled;           // the path just set is outside the clip: its paints write nothing
    uint8_t holdLevels;       // a pending paint is being written before its level's Q
    uint8_t pendingColours;   // DIST_PENDING_FILL, DIST_PENDING_STROKE: colours recorded with the pending paint
    uint8_t passThrough;      // calls go down without being captured
    uint8_t insideBlend;      // a blend is being painted through the default painter
    uint8_t gstateChanged;    // a captured BG, UCR or TR value changed
    uint8_t backgroundPending;  // the page's first mark paints DIST_COLOUR_BACKGROUND over the page first
    uint8_t transfersIdentity;
    uint8_t halftoneChanged;
    int32_t glyphNesting;     // glyph descriptions being captured
    int32_t halftoneCells;    // threshold cells made for the last halftone (one a component)
    struct HalftoneScreen** bayerCells;  // those cells, 16 x 16 thresholds of the Bayer matrix each
    uint8_t transparencyNonDefault;  // an alpha, blend mode or soft mask other than the defaults was set
    uint8_t groupNeeded;  // a soft mask set in this content asks for a transparency group around it
    uint8_t intentChanged;
    float patternMatrix[6];  // the matrix the adapter gives for the pattern it paints next (0x2000c)
    uint8_t clipOwed;  // the reader lost the interpreter's clip (levels closed to take a clip away)
    struct DistTextRuns* textRuns;  // the text runs (distiller2/disttextrun.h), made on first use
    struct DistFormRecord* formRecord;  // the form this content writes (distiller2/distforms.cpp), or null
    // The forms whose uses this content writes, by form number (distiller2/distforms.cpp), owned.
    struct DistFormUse* formUses;
    int32_t formUseCount, formUseCapacity;
    int32_t markedDepth;  // marked-content sequences opened by pdfmarks and not closed (distpdfmark.cpp)
    // Picture levels (distiller2/distpicture.cpp): the content a level was begun in, and the use of
    // an inner picture not written yet (an SP right after its EP takes its place).
    DistContent* pictureParent;
    uint32_t storeGeneration;  // the job's count when the level began
    struct DistFormRecord* pendingUse;
    float pendingMatrix[6];
    // The tiling pattern whose cell this content writes (counted), and its use (distiller2/distpattern.cpp).
    struct PatternRecord* cellPattern;
    struct DistPatternUse* cellUse;
};
// DistContent::pendingColours, and the colour slots they are kept in.
enum : uint8_t { DIST_PENDING_FILL = 1, DIST_PENDING_STROKE = 2 };
enum : int { DIST_COLOUR_PENDING_FILL = 3, DIST_COLOUR_PENDING_STROKE = 4 };
// The slot of the colour a page's first mark paints over the whole page (DistContent::backgroundPending).
enum : int { DIST_COLOUR_BACKGROUND = 5 };
// DistState::jobFlags: marks outside the clip are written all the same.
enum : uint32_t { DIST_JOB_NO_CULLING = 1u << 9 };
enum : uint32_t {
    DIST_IMGREQ_TWO_VALUED = 1u << 0,    // 67587: a gray image of two values, written at 1 bit
    DIST_IMGREQ_RENDERED = 1u << 1,      // 67588: a rendered page image
    DIST_IMGREQ_CAPTURE_ONLY = 1u << 2,  // 131079: an XObject only, nothing in the content
    DIST_IMGREQ_NO_COLOUR_SET = 1u << 3,  // 131080
    DIST_IMGREQ_SOFT_MASK = 1u << 4,     // 131078
};
// DistContent::contentFlags.
enum : uint32_t {
    DIST_CF_BEGUN = 1u << 0,
    DIST_CF_TEXT = 1u << 1,
    DIST_CF_GRAY_IMAGES = 1u << 2,
    DIST_CF_COLOUR_IMAGES = 1u << 3,
    DIST_CF_OWES_Q = 1u << 4,
    DIST_CF_MARKED = 1u << 5,
    DIST_CF_CLIP_RESET = 1u << 6,
    DIST_CF_TOP_LEVEL = 1u << 7,
    DIST_CF_TEXT_OPEN = 1u << 8,
    DIST_CF_TRANSFER_PENDING = 1u << 13,
    DIST_CF_HALFTONE_PENDING = 1u << 14,
    DIST_CF_INTENT_PENDING = 1u << 15,
    DIST_CF_BLACKPOINT_PENDING = 1u << 16,
    DIST_CF_KEEP_MATRIX = 1u << 18,
    DIST_CF_OPM_PENDING = 1u << 23,
    DIST_CF_FORCED = 1u << 24,
    DIST_CF_NO_TRANSFER_GROUP = 1u << 28,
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
// A cross-reference stream object: /Type /XRef and the job's file identifier, if any, as /ID.
int distNewXrefStreamObject(VmContext* ctx, DistState* state, DistObject** out);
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
// Whether a restore of global VM (device control 7) takes the record's value (with nothing from
// before the save to come back in its place) or its name back.
bool distObjectTakenByRestore(VmContext* ctx, const DistState* state, const DistObject* object);
// Before such a restore: every record lets go of what it takes (the value becomes null, a
// stream's files are closed with it, the name no longer finds it). A record keeps its number: one a
// written object refers to and never written is listed free at the end.
void distLetGoObjectsNewerThanSave(VmContext* ctx, DistState* state);
// A record's value replaced (the caller's reference to the old value passes): kept aside while a
// save covering global VM is open and the value is older than it, so that its restore brings it
// back; let go otherwise.
void distKeepReplacedValue(VmContext* ctx, DistState* state, DistObject* object, VmValue old);
void distFreeAllObjects(VmContext* ctx, DistState* state);
void distResetObjectStore(VmContext* ctx, DistState* state);
// The next file object number, its entry not yet written; -1 when memory runs out.
int32_t distReserveObjectNumber(VmContext* ctx, DistState* state);
DistXrefEntry* distXrefEntry(DistState* state, int32_t number);
const DistParams* distParams(DistState* state);
// A value fit to be stored in a PDF object: the result's reference is the caller's; an error code in the word.
VmValue distResolveValue(VmContext* ctx, DistContent* content, VmValue value);
// The value as the job keeps it past the restores of its saves, unconverted: simple values, names
// and global VM objects as they are (one more reference); local strings, arrays and dictionaries
// copied into global VM (a local value kept would be freed by the restore of a save it was made
// in while the job still held it), a local object met twice copied once; other local objects, and
// anything deeper than 64 levels, become null. 0 when memory runs out.
VmValue distKeptValue(VmContext* ctx, VmValue value);
// Whether the restore the layer is told of (device control 7) takes the value back: a VM object
// made since the save that covers global VM, or a name interned since.
bool distTakenByRestore(VmContext* ctx, VmValue value);
// Whether a save that covers global VM is open: a value older than it, replaced now, comes back
// with its restore.
bool distGlobalSaveOpen(VmContext* ctx);
// Whether a value may key a dictionary of the document: anything but a composite object (a string
// becomes the name of its text).
bool distKeyUsable(VmValue key);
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
// Before a restore of global VM: the nodes of records it takes back (distObjectTakenByRestore) go.
void distDropTakenRecordNodes(VmContext* ctx, DistState* state, DistRecordList* list);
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
// bit i mod 8 of byte i / 8, from the least significant bit. The device chain fills one when
// asked with control kDistPageRasterQuery and a block of exactly this size (the same code with a
// block of one address asks a page device for its output interface).
constexpr int kDistPageRasterQuery = 0x10503;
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
// Makes the page's /Thumb image from the current page's raster that the device chain gives,
// turned by rotation quarter turns; nothing when the chain gives none.
int distMakeThumbnail(VmContext* ctx, DistContent* content, DistObject* page, int rotation);
// A dictionary with entries or an array of two or more becomes an object of its own when object
// streams and Optimize are on (its reference name replaces it).
int distIndirectIfCompressed(VmContext* ctx, DistContent* content, VmValue* value);

// The job's catalog (a dictionary of 12, registered as Catalog) and page-tree root (no value yet,
// registered as Pages); both are dropped and VMerror answered when either cannot be made.
int distNewCatalog(VmContext* ctx, DistState* state);
// TarvikDict of systemdict: undefined when missing, typecheck when not a dictionary.
int distTarvikDict(VmContext* ctx, VmDict** out);
// Trims a filled object stream's arrays to its members when under three quarters are used (the
// old arrays stay when memory runs out).
void distShrinkObjectStream(VmContext* ctx, DistObject* objstm);
// Text with a byte above 127 decoded as UTF-8 (each invalid sequence a space) and encoded again
// into new memory: 1. Plain ASCII text (or a failed conversion) is answered as it is, or as a
// copy when copy is set: copy. *out is freed with memFree when the answer is 1; VMerror when
// the copy cannot be made.
int distSanitiseUtf8(VmContext* ctx, char** out, const char* text, int copy);

// --- Incremental update (distincremental.cpp) ------------------------------------------------
// The end of an update: its cross-reference section (or stream) and trailer after the last object.
int distWriteUpdateXref(VmContext* ctx, DistContent* content);
// Ends an incremental-update document: the update's cross-reference section and trailer.
int distFinishUpdate(VmContext* ctx, DistContent* content);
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
