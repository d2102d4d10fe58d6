// The records of the runtime: memory pools, VM, frames, file streams, I/O
// devices, the scanner, the configuration with its host hooks, the global
// record of a context and the context record itself.
#pragma once

#include "vmtypes.h"

struct VmContext;
struct VmGlobals;
struct VmConfig;
struct VmFrame;
struct VmThreadRecord;
struct VmLockRecord;
struct VmLockSet;
struct IODevice;
struct VmSave;

// --- Memory: pools over 64 KB page blocks ------------------------------------------------------
struct VmFreeNode {
    VmFreeNode* left;
    VmFreeNode* right;
    int64_t size;
    uintptr_t addr;
};

// Header of a page block, which is also the header of a segment (32 bytes).
struct VmPageHdr {
    uint32_t word0;  // pages << 8 | kind << 1 | colour
    uint32_t owner;  // 0 or the owning local VM's id; 0x42424242 on a free segment
    VmPageHdr* parent;
    VmPageHdr* right;
    VmPageHdr* left;
};
inline uint32_t vmPageCount(const VmPageHdr* p) { return p->word0 >> 8; }
inline uint32_t vmPageKind(const VmPageHdr* p) { return (p->word0 >> 1) & 0x7F; }
inline size_t vmPageBytes(const VmPageHdr* p) { return size_t(vmPageCount(p)) << 16; }

struct VmPool {
    VmFreeNode* root;
    uintptr_t frontier;
    uintptr_t hint;
    VmPageHdr* pages;  // tree of the pool's page blocks by address
};

enum VmPageKind : int {
    PK_NODES = 1,
    PK_OPERATORS = 2,
    PK_NAMES = 3,
    PK_OBJECTS = 4,
    PK_DICTS = 5,
    PK_STRINGS = 6,
    PK_ARRAYS = 7,
    PK_REALS = 9,
    PK_GLYPHS = 10,
    PK_GENERAL = 11,
    PK_SCRATCH = 12,
    PK_LARGE = 13,
    PK_EXECSTACK = 14,
    PK_GSTATES = 15,
};

struct VmPageBlockRec {
    void* block;
    size_t bytes;
    VmPageBlockRec* next;
};

// The allocator record of a context.
struct VmMemPools {
    VmPool classes[16];
    VmPool large;
    VmPool glyphs;
    VmFreeNode* nodeFree;
    VmPageHdr* nodePages;
    void* reservePage;
    VmPageHdr* scratchHead;
    VmPageHdr* scratchTail;
    VmPageBlockRec* pageBlocks;
    int64_t glyphBytes;
    // Glyph-cache blocks: the entry count, their byte total (block size + 4
    // each), and the one scratch block of compressed glyphs.
    int64_t glyphEntries;
    int64_t glyphTotal;
    void* glyphScratchBlock;
    size_t glyphScratchBytes;
    int32_t glyphScratchBusy;
    int64_t pagesOut;
    VmReal* realFree;
    int64_t blocksHeld;  // pool blocks in use (a teardown must bring it to 0)
    int64_t renderBudget;  // the context's render budget, 0 without one
    int ready;
};

// One reserved range of address space, shared by a context family.
struct VmSegReservation {
    int32_t refs;
    uint8_t* rawBase;
    size_t rawSize;
    uint8_t* base;
    uint8_t* bottom;     // next free address at the bottom (committed below it)
    uint8_t* top;        // next free address at the top (growing down)
    uint8_t* end;
    size_t size;
    VmPageHdr* freeList;  // tree of the free segments, by address
    VmPageHdr* freeTop;   // tree of the free top segments, by address
    int64_t pagesInUse;
};

// --- VM records ----------------------------------------------------------------------------------
enum { POOL_OBJECTS = 0, POOL_DICTS = 1, POOL_STRINGS = 2, POOL_ARRAYS = 3, POOL_GSTATES = 4, VM_POOLS = 5 };

struct VmLocalVM;
struct VmGlobalVM {
    VmPool pools[VM_POOLS];
    VmPageHdr* nameSegs;    // name-area segments, oldest first (linked through parent)
    uint8_t* nameBump;
    size_t nameLeft;
    uint8_t* opBump;
    uint8_t* opPage;
    void* ownedBlock;
    int32_t users;
    VmValue held;
    uint32_t flags;  // 1 system set-up done; 2 the outermost save also saves global VM
    VmLocalVM* locals;
    VmPageHdr* opPages;
    VmPageHdr* realPages;
    int32_t nextLocalId;
    VmSegReservation* nameRange;  // the name area's own range; none: its segments come from the context's
};

struct VmLocalVM {
    VmLocalVM* next;
    VmPool pools[VM_POOLS];
    int32_t one;
    int32_t id;
    VmGlobalVM* global;
};

// --- Execution-stack frames ---------------------------------------------------------------------
typedef VmValue (*VmStepProc)(VmFrame* frame);
typedef int (*VmControlProc)(VmFrame* frame, int code);

enum : uint32_t {
    FR_ARRAY = 0x1,
    FR_STRING = 0x2,
    FR_FILE = 0x4,
    FR_STOPPED = 0x8,
    FR_NOEXIT = 0x10,
    FR_LOOP = 0x20,
    FR_COUNTED = 0x40,
    FR_CHUNKSTART = 0x800,
    FR_INHERIT = 0x1000,
    FR_UNDER = 0x8000,
    FR_RECORDCMD = 0x10000,
    FR_CLOSEFILE = 0x20000,
};

// The header (48 bytes); the data area of dataSize bytes lies directly below it.
struct VmFrame {
    VmStepProc step;
    VmControlProc control;
    uint32_t flags;
    uint32_t dataSize;
    VmValue name;
    VmContext* ctx;
    VmFrame* parent;
};
inline uint8_t* vmFrameData(VmFrame* f) { return reinterpret_cast<uint8_t*>(f) - f->dataSize; }
template <typename T>
inline T* vmFrameDataAs(VmFrame* f) { return reinterpret_cast<T*>(vmFrameData(f)); }

// --- File streams -----------------------------------------------------------------------------
typedef int (*FsFillProc)(VmContext* ctx, VmFile* file, uint8_t* buffer, int32_t count);
typedef int (*FsFlushProc)(VmContext* ctx, VmFile* file, const uint8_t* data, int32_t count);
typedef int (*FsCloseProc)(VmContext* ctx, VmFile* file, int final);
typedef int (*FsSeekProc)(VmContext* ctx, VmFile* file, int64_t position);
typedef int64_t (*FsAvailableProc)(VmContext* ctx, VmFile* file);
typedef int (*FsSetLengthProc)(VmContext* ctx, VmFile* file, int64_t length);
typedef intptr_t (*FsMapProc)(VmContext* ctx, VmFile* file);
typedef void (*FsUnmapProc)(VmContext* ctx, VmFile* file, intptr_t address);

enum : uint32_t {
    FS_CLOSED = 0x1,
    FS_EOD = 0x2,
    FS_ERROR = 0x4,
    FS_CRSEEN = 0x8,
    FS_DELETE = 0x10,
    FS_DIRTY = 0x20,
    FS_STDIN = 0x80,
    FS_STDOUT = 0x100,
    FS_NOIMPLICITCLOSE = 0x200,
    FS_INTOKEN = 0x400,
    FS_NEEDSDRAIN = 0x800,  // a decoding filter whose end of data is read out after use (ASCIIHexDecode)
};
enum : int { FM_READ = 0x1, FM_WRITE = 0x2, FM_APPEND = 0x4, FM_CREATE = 0x8, FM_TRUNCATE = 0x10, FM_DELETE = 0x20 };
enum : int { SK_DEVICE = 0, SK_FILTER = 1, SK_STANDARD = 2 };
// How a stream's linked object is used (linkKind).
enum : int {
    LK_NONE = 0,
    LK_TARGET = 2,     // the target file of an encoding filter
    LK_STRING = 3,     // the string a string file reads
    LK_SOURCE = 4,     // the source file of a decoding filter
    LK_PROCEDURE = 5,  // the procedure a procedure-reading file runs
    LK_LINEEDIT = 7,   // the line of a line-edit file (a memory block)
};

struct FileStream {
    int32_t refs;
    FsFillProc fill;
    FsFlushProc flush;
    FsCloseProc close;
    FsSeekProc seek;
    FsAvailableProc available;
    FsSetLengthProc setLength;
    FsMapProc map;
    FsUnmapProc unmap;
    uint32_t flags;
    uint8_t* cur;
    uint8_t* base;
    int32_t avail;
    int32_t valid;
    intptr_t handle;
    int32_t size;
    int64_t basePos;
    int32_t kind;
    int32_t filterName;
    int32_t linkKind;
    int32_t closeLinked;
    VmValue linked;
    void* priv;
    int32_t mode;      // executing with FR_CLOSEFILE (0x20004) when set
    char* name;        // zero-terminated; the buffer follows it in records made by fileNew
};

// --- I/O devices -------------------------------------------------------------------------------
struct IODeviceProcs {
    int (*init)(VmContext* ctx, IODevice* dev);
    int (*term)(VmContext* ctx, IODevice* dev);
    VmValue (*open)(VmContext* ctx, IODevice* dev, const char* name, const char* displayName, int mode, int permissions,
                    int bufferSize);
    int (*status)(VmContext* ctx, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
                  int64_t* created, int* isDirectory);
    int (*deleteFile)(VmContext* ctx, IODevice* dev, const char* name);
    int (*rename)(VmContext* ctx, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName);
    intptr_t (*enumerate)(VmContext* ctx, IODevice* dev, int root, const char* directory, const char* tmpl, int tmplLength);
    int (*getParams)(VmContext* ctx, IODevice* dev, VmDict* dict);
    int (*setParams)(VmContext* ctx, IODevice* dev, VmDict* dict);
    int (*isAbsolute)(VmContext* ctx, IODevice* dev, const char* name);
    int (*charClass)(VmContext* ctx, IODevice* dev, const char* c);
    const char* (*nextChar)(VmContext* ctx, IODevice* dev, const char* c);
    int (*releaseMemory)(VmContext* ctx, IODevice* dev);
    int (*copyParams)(VmContext* ctx, void* destination, const void* source);
};

struct IODevice {
    const char* name;
    const char* data;
    void* params;
    void* state;
    uint16_t searchFlags;
    int16_t searchOrder;
    const IODeviceProcs* procs;
};

struct VmStdFileParams {
    const char* name;
    int (*getParams)(VmContext* ctx, VmDict* dict);
    int (*setParams)(VmContext* ctx, VmDict* dict);
};

// --- The scanner record -------------------------------------------------------------------------
struct VmScanner;
typedef VmValue (*ScanState)(VmContext* ctx, VmScanner* s);
struct VmScanner {
    VmValue file;
    ScanState state;
    ScanState startState;
    const ScanState* table;
    int tokenMode;
    int pdfMode;
    int keepOpen;
    int inPlaceName;
    uint16_t commentFlags;
    uint16_t stringDepth;
    uint16_t procDepth;
    int tokenKind;
    uint8_t* buf;
    uint32_t bufLen;
    uint32_t bufCap;
    VmValue pending;
    // ASCII85 strings: the group being decoded and the state of the end marker
    uint32_t a85Group;
    int a85Count;
    int a85Tilde;
    int a85Active;
    int stringIsHex;
    VmValue a85Filter;  // the ASCII85Decode filter an ASCII85 string is read through, or 0
};

// --- Configuration and hooks --------------------------------------------------------------------
// Configuration option bits of VmConfig::flags (bit 1: annotations kept and
// "../" in a file name refused); the defaults clear bits 0 and 1.
enum : uint32_t {
    VMCFG_SHARED_MEMORY = 0x1,  // thread mode 1: the contexts use the first context's band memory
    // The context plays bands of a page with other contexts (the band steps'
    // multi-context mode; with VMCFG_SHARED_MEMORY the configuration is shared).
    VMCFG_BAND_CONTEXT = 0x100,
    VMCFG_BAND_ASSIGN = 0x200,  // each advance takes the next band of the band counter
    VMCFG_OWN_BAND = 0x400,     // a pass ends back at the context's own band
};
struct VmConfig {
    uint32_t flags;
    int32_t revision;
    int32_t serialNumber;
    const char* productName;
    const char* stderrFileName;
    const uint8_t* printerName;
    uint32_t printerNameLength;
    const uint8_t* startJobPassword;
    uint32_t startJobPasswordLength;
    const uint8_t* systemParamsPassword;
    uint32_t systemParamsPasswordLength;
    const void* deviceTable;
    const VmStdFileParams* stdFileParams;
    const char* resourcePaths;
    const IODeviceProcs* hostFileSystem;
    const char* reusableDiskPath;
    const char* reusableRamPath;
    uint32_t streamSize;
    uint32_t dispListSpillBytes;
    const char* dispListSpillFile;
    uint32_t maxImageMergeItem;
    uint32_t maxImageMergeCache;
    uint32_t imageMergeDiskThreshold;
    float imageMergeAdjacencyTolerance;
    const char* imageMergeFilename;
    uint32_t jobTimeout;
    uint32_t maxExecStack;
    uint32_t minFontCompress;
    uint32_t maxFontCache;
    uint32_t maxFontItem;
    uint32_t maxFormCache;
    uint32_t maxFormItem;
    uint32_t maxPatternCache;
    uint32_t maxPatternItem;
    uint32_t maxScreenItem;
    uint32_t maxScreenStorage;
    uint32_t maxSuperScreen;
    uint32_t maxUPathCache;
    uint32_t maxUPathItem;
    uint32_t waitTimeout;
    const char* fontResourceDir;
    const char* genericResourceDir;
    const char* genericResourcePathSep;
    uint32_t defaultRenderingIntent;
    // Host hooks; every one may be null.
    void (*messageHook)(VmContext* ctx, const char* text, int32_t length, VmConfig* cfg);
    void (*outputHook)(VmContext* ctx, const char* data, int32_t length, VmConfig* cfg);
    void (*fatalHook)(VmContext* ctx, const char* message);
    void (*renderPollHook)(VmContext* ctx, VmConfig* cfg);
    void (*pollHook)(VmContext* ctx, VmConfig* cfg);
    void (*panicHook)(VmContext* ctx);
    void (*stateHook)(VmContext* ctx, int state, VmConfig* cfg);
    void (*jobNameHook)(VmContext* ctx, VmValue name);
    int (*fontHook)(VmContext* ctx, void** a, void** b, void** c);
    int64_t (*ramSizeHook)(VmContext* ctx, VmConfig* cfg, void* a, void* b);
    const char* (*startFileHook)(VmContext* ctx);
    int (*decryptHook)(VmContext* ctx, VmValue name, void* unused, const uint8_t* in, uint8_t* out, int32_t length);
    int (*userTypeFreeHook1)(VmContext* ctx, void* block, VmConfig* cfg, size_t size);
    int (*userTypeFreeHook2)(VmContext* ctx, void* block, VmConfig* cfg, size_t size);
    void (*jobStartHook)(VmContext* ctx);
    void (*jobEndHook)(VmContext* ctx);
    void (*memoryReserveHook)(int64_t* size, void* a, void* b, void* c);
    void (*memoryBudgetHook)(VmContext* ctx, int64_t reserved, int32_t contexts, int64_t* budget);
    int (*optionalContentHook)(VmContext* ctx, VmValue pdfFile, VmValue reference);
    int (*pdfFileOpenHook)(VmContext* ctx, void* hostArea);
    int (*streamRequestHook)(VmContext* ctx, void* request);
    void (*pdfFileCloseHook)(VmContext* ctx, void* hostArea);
    void* userData;  // the embedding's own
    // Asked for a page-device request whose policy is 2, with the page device
    // dictionary, the key and the value asked for: 0 refuses it, 1 ignores
    // it, a PageSize policy from 3 to 7 chooses by that one, else an error.
    int (*policyHook)(VmContext* ctx, VmValue pageDevice, VmValue key, VmValue value, VmConfig* cfg);
    // Bands of one page played by several contexts (VMCFG_BAND_CONTEXT): the
    // context's first band (counted from the page's bottom), its number among
    // the players, and the band counter: the last band taken, changed
    // atomically.
    int32_t bandNumber;
    int32_t contextNumber;
    int32_t bandCounter;
};

// What the decrypting layers hand to the stream-request hook: kind 29 for
// stream data (the layer of a SubFileDecode filter), 34 for a string of a PDF
// object. The handler keeps its per-object state in `state` (null on the
// first call of an object) and frees it on the call without more input that
// leaves nothing held back.
struct VmStreamRequest {
    int32_t kind;
    int32_t objNum;
    int32_t gen;
    int32_t more;     // more input follows this call's
    int32_t held;     // set by the handler while output is held back
    int32_t inCount;
    int32_t outRoom;
    int32_t written;  // set by the handler: bytes written to out
    void* security;   // the PDF file's security record
    void* state;
    const uint8_t* in;
    uint8_t* out;
    VmValue cryptName;  // streams: the crypt filter a /Crypt filter named, or 0
};

typedef VmConfig* (*VmSetupCallback)(VmConfig* cfg, void* userData);

struct VmInitParams {
    int32_t multiContext;
    int32_t renderThreads;
    int32_t workerContexts;
    int32_t memoryReport;
    int64_t processReservation;
    int32_t interruptWake;
    int32_t switch2;
    int32_t switch3;
    int32_t threadMode;
    int32_t threadModeWorkers;  // pool threads of thread mode 1 (0: one per processor, at most 16)
    int32_t imageWorkers;  // image slots of every context; 0 or 1: image rows stay on the interpreter's thread
};

// --- User parameters ---------------------------------------------------------------------------
enum { UP_MAXINTS = 64, UP_MAXREALS = 16, UP_MAXOBJS = 8, UP_MAXBOOLS = 96 };
struct VmUserParams {
    int32_t ints[UP_MAXINTS];
    float reals[UP_MAXREALS];
    VmValue objs[UP_MAXOBJS];  // counted references
    uint8_t bools[UP_MAXBOOLS];
};

// --- Input chunks of standard input ---------------------------------------------------------------
struct InputChunk {
    InputChunk* next;
    int32_t length;  // bytes; -1 end of data; -2 error
    const uint8_t* data;
    int ownsData;
};

// --- The key cache ----------------------------------------------------------------------------
struct VmKeyCacheEntry {
    VmValue key;
    VmDict* dict;
    VmValue value;
    int32_t slot;
};

struct VmNameRec;

// --- The global record of a context -------------------------------------------------------------
// The user name table of defineusername: name texts by index, kept apart
// from VM so that no restore leaves it naming discarded names.
struct VmUserName {
    char* text;  // null: the index has no name
    uint32_t length;
    int executable;
};
struct VmUserNames {
    VmUserName* entries;
    int64_t count;
};

struct VmGlobals {
    uint32_t flags;
    int waitMode;
    VmValue resumeObject;
    int32_t cpuBase;
    int32_t cpuAccumulated;
    int32_t randomSeed;  // rand, srand, rrand
    // The internal generator (vmRandomNext), apart from the job's rand.
    uint32_t randomWords[31];
    int32_t randomNext;  // next word to hand out; negative: refill first
    // A fixed clock for osElapsedMilliseconds, so a test job writes the same bytes.
    uint8_t clockFixed;
    int32_t clockFixedValue;
    int32_t pdfJob;
    int32_t lastSoftMask;
    void* bridgeInstance;
    VmConfig* config;
    VmNameRec** nameBuckets;
    VmNameRec* systemNames;
    void* rootGstate;
    int hostState;
    int loopState;
    IODevice* devices;
    char** pathPrefixes;
    char** pathReplacements;
    IODevice** searchOrder;
    char pathBuffer[1024];
    uint8_t* systemParamsPassword;
    int32_t systemParamsPasswordLength;
    uint8_t* startJobPassword;
    int32_t startJobPasswordLength;
    uint8_t* printerName;
    int32_t printerNameLength;
    char* fontResourceDir;
    char* genericResourceDir;
    char* genericResourcePathSep;
    int32_t jobTimeout;
    int32_t waitTimeout;
    VmKeyCacheEntry keyCache[256];
    VmLockSet* lockSet;
    void* hostJob;
    // VM state of saves
    VmSave* innermostLocalSave;
    VmSave* innermostGlobalSave;
    VmSave* saveUnderTest;
    int restoreMode;
    VmValue savedGlobals[2];
    // dictionaries and caches of the runtime
    VmDict* lastDict;
    VmDict* systemdict;
    VmDict* globaldict;
    VmDict* globalFontDirectory;
    VmDict* pdfDict;
    // scanner
    VmScanner scanner;
    int8_t charClass[256];
    VmUserNames* userNames;
    // standard input
    InputChunk* stdinChunks;
    VmValue waitingFile;
    int32_t resumeCount;
    // I/O state
    int devicesReady;
    int64_t osTimeStart;
    uint8_t* fontScratch;
    size_t fontScratchSize;
    int noQuit;
    int jobFrameState;
    // Interrupts and time-outs raised as errors so far, and the last one's
    // code: a step that runs a procedure which might catch one can tell.
    uint32_t interruptsRaised;
    int32_t lastInterruptRaised;
    // File operators: the line editor and the pending text of = and of binary object sequences
    uint8_t* lineBuf;
    int32_t lineCap;
    int32_t lineCount;
    int32_t lineParen, lineBrace, lineAngle;
    uint32_t lineFlags;
    uint8_t* eqBuf;
    const uint8_t* eqPending;
    int32_t eqPendingLength;
    uint8_t* bosPending;
    int32_t bosPendingLength;
    // %ram% enumeration cursor (entry array and index)
    void* ramEnumEntries;
    int64_t ramEnumCount;
    int64_t ramEnumIndex;
    // Registered device descriptors (newest first) and the device of a charpath capture
    void* deviceRegistry;
    // Restricted mode (PostScript a document carries)
    int32_t restricted;
    uint32_t restrictedDeadline;  // tick count at which the run is stopped
    uint32_t restrictedSteps;
    // System-parameter overrides and cache figures
    char* sysFontResourceDir;
    char* sysGenericResourceDir;
    char* sysGenericResourcePathSep;
    int32_t maxFontCache, curFontCache, maxUPathCache, curUPathCache, maxFormCache, curFormCache;
    int32_t maxPatternCache, curPatternCache, maxScreenStorage, curScreenStorage;
    int32_t fontCacheLimit;
    int32_t fontsDefined;
    // Per-context record of the graphics subsystem (owned by it).
    void* graphics;
    // Per-context record of the form and pattern machinery (owned by it).
    void* forms;
    // The PDF reader's innermost running content state, or none.
    void* pdfRead;
    // Rasteriser: the component depth of the page's first band (8 or 16; else its bits per pixel),
    // which chooses the combine kernels' lane width.
    uint8_t componentDepth;
    // Image-mask rows: the sample edge table (count + 1 entries) and the key it was made for.
    int32_t* maskEdges;
    float maskEdgeStep, maskEdgeOrigin;
    int32_t maskEdgeCount, maskEdgeShift, maskEdgeOffset;
    // Image-mask rows: room for the temporary rectangle span shape (two row groups, one x
    // pair), rewritten for every rectangle handed to a fill callback.
    alignas(8) unsigned char maskRectShape[160];
    // The glyph cache's scratch bitmap and the run-coded record last unpacked into it.
    void* glyphScratch;
    size_t glyphScratchSize;
    const void* glyphScratchSource;
    // The scratch of span-shape subtraction and union (rasteriser2/shapes).
    void* shapeSetScratch;
    // Rendering switches: bit 7 lets an overprinted colour without ink paint nothing.
    uint32_t renderSwitches;
    // Band memory: one block per context from which band buffers and display lists are
    // carved; the rebase list holds the pointer variables into it, moved when it moves.
    void* bandMemoryBase;
    uint64_t bandMemorySize;
    uint64_t bandMemoryRequested;
    uint64_t bandMemoryGiven;
    void* rebaseList;
    // The default display-list memory of banded devices that name no sizes (0: unset).
    uint64_t defaultListMemory;
    // Display-list stores: the id counter of "@dlist" stores, the ids in use by
    // page lists (one bit each), and the tag that keeps this context's spill files apart.
    int32_t dlStoreIdCounter;
    uint32_t dlPageIdMask;
    uint32_t dlContextTag;
    // The two template lists of bind's idiom recognition, made with the
    // context and freed with it (vmbind.cpp). Last: the fields above are the loop's.
    void* idiomLists;
};

// --- The context record -------------------------------------------------------------------------
struct VmContext {
    VmObject h;  // type 12
    // The font cache of the context (owned by the font subsystem).
    void* fontCache;
    int32_t number;
    int32_t child;
    uint32_t interrupt;
    uint32_t allocMode;  // 0 local, 8 global
    VmValue errorCommand;
    void* gstate;
    // execution stack
    VmPageHdr* chunk;
    VmFrame* topFrame;
    uint8_t* frameHigh;
    VmPageHdr* spareChunk;
    int32_t execDepth;
    // operand stack
    VmValue* base;
    VmValue* top;
    VmValue* limit;
    uint32_t capacity;
    int32_t growError;
    // dictionary stack
    VmDict** dstack;
    uint32_t dcapacity;
    uint32_t ddepth;
    // job dictionaries
    VmDict* userdict;
    VmDict* errordict;
    VmDict* dollarError;
    VmDict* statusdict;
    VmDict* fontDirectory;
    // standard files
    VmValue stdinFile;
    VmValue stdoutFile;
    VmValue stderrFile;
    VmUserParams up;
    uint32_t flags;
    // memory
    VmLocalVM* localVM;
    VmGlobalVM* globalVM;
    VmMemPools pools;
    VmSegReservation* reservation;
    char* startArgs;
    int32_t lastError;
    VmGlobals* g;
    size_t gSize;
    VmThreadRecord* thread;
    int32_t saveLevel;
    VmContext* parent;
    VmContext* nextContext;
    int isProcessContext;
    int jobBuilt;
    VmValue jobFrameObject;
    int32_t nestDepth;  // executors calling executors natively (bounded)
    struct VmWorkerRecord* workers;  // operating-system worker slots, or none (osWorkersCreate)
    // Bytes of one pattern's recorded list before it spills: 0 follows
    // DispListSpillBytes, -1 always spills.
    int32_t patternDLLimit;
    // The second option word (CO2_* below), set by whoever embeds the interpreter.
    uint32_t options2;
};

// Second option word
enum : uint32_t {
    CO2_TRUETYPE_BYTES = 0x40000,     // the translator keeps the glyph bytes of TrueType fonts it does not embed
    CO2_NOTDEF_MATCHING = 0x8000000,  // the translator's .notdef widths follow a document's own
};

// Context flags
enum : uint32_t {
    CF_POOLS = 0x1,
    CF_RESERVATION = 0x2,
    CF_BUILDING = 0x4,
    CF_BUILDING2 = 0x10,
    CF_INT32 = 0x20000,  // 32-bit integer mode ("PSLL3IntegerCompatibility")
};

// VmGlobals flags
enum : uint32_t {
    GF_OBJFORMAT = 0x0F,
    GF_PACKING = 0x10,
    GF_ECHO = 0x20,
    GF_BINARYPROTOCOL = 0x40,
    GF_STDPARAMS = 0x80,
    GF_EXECRECOVERY = 0x100,
    GF_INTERRUPTFRAME = 0x200,
    GF_RESUMED = 0x400,
    GF_DROPINPUT = 0x800,  // the host stopped the job: the input it sent is not read
    GF_TEXTPRESERVED = 0x1000,  // an output below the transparency devices keeps text
    GF_KEEP1 = 0x2000,
    GF_KEEP2 = 0x4000,
};
