// The procedures of the interpreter runtime. Every procedure takes the context
// record first and answers 0, 2 (frames pushed), an error code 8k+2 or a
// control code of the execution loop (258 and up); procedures that answer a
// value word or an address give an error code in the same word (vmIsCode).
#pragma once

#include <cstdarg>

#include "vmcontext.h"
#include "vmnames.h"

// --- Platform layer (vmplatform.cpp) --------------------------------------------------------
struct VmLockRecord;
int osLockCreate(VmContext* ctx, VmLockRecord** lock);
int osLockDestroy(VmContext* ctx, VmLockRecord* lock);
int osLock(VmContext* ctx, VmLockRecord* lock);
int osUnlock(VmContext* ctx, VmLockRecord* lock);
int osCreateEvent(VmContext* ctx, int manualReset, int initialState, void** result);
int osSetEvent(VmContext* ctx, void* event);
int osResetEvent(VmContext* ctx, void* event);
int osWait(VmContext* ctx, void* event, uint32_t milliseconds);
int osWaitMultiple(VmContext* ctx, void** events, int count, int mode, int* index);
int osCloseHandle(VmContext* ctx, void* handle);
int osCreateThread(VmContext* ctx, int priority, size_t stackSize, int (*start)(void*), void* ignored, uint64_t* threadId,
                   void** handle);
// The handle of the thread osCreateThread started last, or null.
void* osLastCreatedThread();
void osEndThread();
int osJoinThread(VmContext* ctx, void** handle);
int osThreadExitCode(VmContext* ctx, void** handle, int* result);
int osInitMessageQueue(VmContext* ctx, int64_t* result);
int osPostMessage(VmContext* ctx, uint64_t threadId, uint32_t code, void* param);
int osGetMessage(VmContext* ctx, void* filter, uint32_t* code, void** param);
int osCurrentThreadId(VmContext* ctx, uint64_t* result);
int osProcessorCount(int* result);
uint32_t osTickCount();
int osCheckArgs(VmContext* ctx, void* p);

// Worker slots of a context: work items on the foundation's thread pool, one
// event per slot, signalled while the slot is free. A caller waits for the
// slots it queued before it reads their results or frees their memory.
// The slots run on threads of their own (count of them), so that items that
// wait for each other's turn at the dispatcher all run at once.
struct VmImageRequest;
struct VmWorkerRecord {
    uint32_t count;  // slots
    uint32_t flags;  // 0x01, 0x40: read by the transparency device
    void** events;   // one per slot
    // Image rows handed to the slots (the image operators and the device chain).
    void** requestEvents;     // one per slot: set when the slot's dispatcher request is done
    VmImageRequest** parked;  // early arrivals at the dispatcher, count entries
    int32_t imageError;       // the first failure of image work (read and set atomically)
    uint32_t imageFlags;      // bit 0: image rows go to the slots
    void* pool;               // the slots' threads
};
// The slots of the context's image work: its worker slots, or 1 without them.
int osWorkerCount(VmContext* ctx);
// Gives the context count slots (replacing any it had) → 0, or 1 when they cannot be made.
int osWorkersCreate(VmContext* ctx, uint32_t count, uint32_t flags);
// Waits until every slot is free, then frees the record.
void osWorkersDestroy(VmContext* ctx);
// Resets the slot's event and queues procedure(argument) on the thread pool
// → 0, or 1 when the context, procedure, record or event is missing, the
// reset fails or the item cannot be queued (the event is then set again).
int osQueueWork(VmContext* ctx, uint32_t slot, int (*procedure)(void*), void* argument);
// Mode 0: waits until any of the slot events is signalled and gives its index;
// mode 1: until all are → 0, or 1 without a worker record or handles.
// handles null means the record's own events.
int osWaitEvents(VmContext* ctx, int mode, int* index, void** handles);

// --- Segments (vmsegments.cpp) ---------------------------------------------------------------
VmSegReservation* segReserve(VmContext* ctx, int64_t size, int isProcess);
void segReleaseAll(VmSegReservation* r);
VmPageHdr* segAlloc(VmContext* ctx, size_t size, uintptr_t hint, int kind);
VmPageHdr* segAllocTop(VmContext* ctx, size_t size);
int segFree(VmContext* ctx, VmPageHdr* seg, int lockFlag);
void* largeAlloc(VmContext* ctx, size_t size);
void largeFree(VmContext* ctx, void* block);
uint8_t* nameAreaAlloc(VmContext* ctx, size_t length);
uint8_t* nameAreaAllocRecords(VmContext* ctx, size_t count, size_t recordSize);
void nameAreaTrim(VmContext* ctx, uint8_t* address);
void nameAreaRelease(VmContext* ctx, VmGlobalVM* vm);

// --- Allocator (vmalloc.cpp) --------------------------------------------------------------
void* memAlloc(VmContext* ctx, size_t size);
void* memAllocZero(VmContext* ctx, size_t size);
void* memCalloc(VmContext* ctx, size_t count, size_t size);
void* memDup(VmContext* ctx, const void* source, size_t size);
void memFree(VmContext* ctx, void* block);
void* memRealloc(VmContext* ctx, void* block, size_t size);
int memReallocPtr(VmContext* ctx, void** variable, size_t size);
void* memAlignedAlloc(VmContext* ctx, size_t alignment, size_t size);
// Tests make the n-th next interpreter allocation fail (-1: never).
extern int gMemFailAfter;
// The array form of copy: array1 array2 -> the start of array2 holding array1's elements.
int arrayCopyInto(VmContext* ctx);
// The same under the rasteriser's name: null when memory runs out or the alignment is no power of two.
inline void* memAllocAligned(VmContext* ctx, size_t alignment, size_t size) { return memAlignedAlloc(ctx, alignment, size); }
// The band memory block: 8-aligned from the interpreter allocator.
void* vmBandBlockAlloc(VmContext* ctx, size_t size);
void vmBandBlockFree(VmContext* ctx, void* block);
// x * 4096 rounded halves away from zero; 0 below 2^-12; saturating (sign kept) from 2^51, NaN included.
int64_t mathFloatToInt64(float x);
void* memAllocPages(VmContext* ctx, size_t size);
void* memMainAlloc(void* handle, size_t size);
void* memMainDup(void* handle, const void* source, size_t size);
void memMainFree(void* handle, void* block);
int memMainRealloc(void* handle, void** variable, size_t size);
// The bytes a pool block of `size` takes, tags included. A free block keeps
// its size in its first eight bytes, so even an empty request gets room for it.
inline size_t vmPoolBlockBytes(size_t size) { return ((size ? size : 1) + 15) & ~size_t(7); }
void* vmPoolAlloc(VmContext* ctx, VmPool* pool, int global, size_t size, int kind);
void vmPoolFree(VmContext* ctx, VmPool* pool, size_t size, void* area);
// The free tree's heap order: true when a may sit above b (larger, or as
// large with the higher mix of its address).
bool vmFreeNodeAbove(const VmFreeNode* a, const VmFreeNode* b);
VmFreeNode* vmTakeTreeNode(VmContext* ctx, uintptr_t block, int64_t size);
void vmFreeTree(VmContext* ctx, VmFreeNode* root);
void vmRetagFreeTree(VmFreeNode* root);
int64_t vmFreeTreeSize(const VmFreeNode* root);
int vmAddPage(VmContext* ctx, int kind, size_t size);
int pageTreeInsert(VmPageHdr** root, VmPageHdr* page);
int pageTreeRemove(VmPageHdr** root, VmPageHdr* page);
VmPageHdr* pageTreeFind(VmPageHdr* root, uintptr_t address);
VmPageHdr* pageTreeNextAbove(VmPageHdr* root, uintptr_t address);
VmPageHdr* pageTreeMin(VmPageHdr* root);
VmPageHdr* pageTreeMax(VmPageHdr* root);
VmPageHdr* pageTreeSuccessor(VmPageHdr* page);
VmPageHdr* pageTreeBelow(VmPageHdr* root, uintptr_t address);
void pageTreeFreeAll(VmContext* ctx, VmPageHdr** root);
int64_t pageTreePages(VmPageHdr* root);
void memResetRecord(VmMemPools* pools);
void memPoolsInit(VmContext* ctx);
void memPoolsRelease(VmContext* ctx);
void vmPoolForEachBlock(VmContext* ctx, VmPool* pool, void (*visit)(VmContext*, void*, void*), void* arg);
void vmPoolDiscardWalk(VmContext* ctx, VmPool* pool, VmPool* snapshot, void (*visit)(VmContext*, void*, void*), void* arg);
VmPageHdr* vmPageOf(VmPool* pool, const void* address);
// Diagnostics: blocks found still held when contexts were destroyed (all contexts so far).
int64_t vmLeakedBlocks();

// --- Objects (vmobjects.cpp) ---------------------------------------------------------------
void objAddRef(VmValue v);
void objRelease(VmContext* ctx, VmValue v);
void objDestroy(VmContext* ctx, VmObject* obj);
bool objIsProcedure(VmValue v);
VmArray* vmNewArray(VmContext* ctx, int64_t length, int global);
VmArray* vmNewSubarray(VmContext* ctx, int64_t length, VmArray* source, int64_t start);
VmString* vmNewString(VmContext* ctx, int64_t length, int global);
VmString* vmNewSubstring(VmContext* ctx, int64_t length, VmString* source, int64_t offset);
VmString* vmNewStringFromC(VmContext* ctx, const char* text);
VmString* vmNewStringFrom(VmContext* ctx, const void* bytes, size_t length, int global);
VmDict* vmNewDict(VmContext* ctx, int64_t capacity, int global);
int vmGrowDictStorage(VmContext* ctx, VmDict* dict);
void* vmAllocBlock(VmContext* ctx, size_t size, int global);
void vmFreeObjectHead(VmContext* ctx, VmObject* head);
// Scratch pages of the shape engine: 64 KB pages of kind 12 on the context's
// list. Answers the first usable address of a new page (null without memory)
// and fills the record with its 1,168 entries of 56 bytes.
struct VmScratchArea {
    int32_t count;
    void* entries;
};
constexpr int32_t kVmScratchEntries = 1168;
constexpr size_t kVmScratchEntryBytes = 56;
void* vmNewScratchPage(VmContext* ctx, VmScratchArea* area);
void vmFreeScratchPages(VmContext* ctx);
VmReal* vmNewReal(VmContext* ctx, float value);
VmReal* vmNewInt64(VmContext* ctx, int64_t value);
int vmMakeInteger(VmContext* ctx, int64_t value, VmValue* result);
int vmMakeReal(VmContext* ctx, float value, VmValue* result);
VmOperator* vmNewOperatorRecord(VmContext* ctx);
VmGlobalVM* vmNewGlobalVM(VmContext* ctx);
VmLocalVM* vmNewLocalVM(VmContext* ctx, VmGlobalVM* global);
void vmFreeLocalVM(VmContext* ctx, VmLocalVM* local);
void vmFreeGlobalVM(VmContext* ctx, VmGlobalVM* global);
int vmInitGlobalVM(VmContext* ctx);
void vmReleaseCaches(VmContext* ctx);
VmPool* vmPoolFor(VmContext* ctx, int which, int global);
size_t vmHeadSize(uint8_t type);
int vmSaveOf(VmContext* ctx, int global, VmSave** save);
bool vmBelowFrontier(VmContext* ctx, const void* block, int which, int global);

// --- Save levels (vmsave.cpp) -------------------------------------------------------------
struct VmSave {
    VmObject h;
    uint32_t gflags;
    int32_t level;
    VmUserParams params;
    VmSave* enclosing;
    VmPool snaps[VM_POOLS];  // in pool order: objects, dicts, strings, arrays, gstates
    void* gstate;
    VmSave* globalSave;
    uint8_t* namesMark;
    VmValue globals[2];
    uint32_t allocMode;
};
int vmSetGlobalMode(VmContext* ctx, int global);
int vmPredatesSave(VmContext* ctx, VmValue v);
// 1 when the value outlives a restore of the innermost save that covers global VM (or there is none).
int vmPredatesGlobalSave(VmContext* ctx, VmValue v);
// 1 unless the value is a name interned since that save: its restore trims the name table back.
int vmNamePredatesGlobalSave(VmContext* ctx, VmValue v);
int vmSaveArrayStorage(VmContext* ctx, VmArray* array);
int vmSaveDictStorage(VmContext* ctx, VmDict* dict);
int vmSaveGstateBody(VmContext* ctx, void* head);
int vmRestoreCheck(VmContext* ctx, VmSave* save);
int vmSave(VmContext* ctx);
int vmRestoreOp(VmContext* ctx);
int vmRestore(VmContext* ctx, VmSave* save);
void vmReleaseSaveChain(VmContext* ctx);
void vmReleaseAttached(VmContext* ctx, VmDictStorage* storage);

// --- Frames (vmframes.cpp) -------------------------------------------------------------------
VmFrame* vmPushFrame(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, VmValue name, size_t extra,
                     VmFrame* link);
VmFrame* vmPushFrameNamed(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, int sysName, size_t extra);
VmFrame* vmPushFrameNamedLinked(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, int sysName,
                                size_t extra, VmFrame* link);
VmFrame* vmPushFrameValue(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, VmValue name, size_t extra);
void vmPopFrame(VmContext* ctx);
int vmFrameAbandon(VmContext* ctx, VmFrame* frame);
inline bool vmFrameFailed(const VmFrame* f) { return vmIsCode(VmValue(uintptr_t(f))); }
inline int vmFrameCode(const VmFrame* f) { return int(uintptr_t(f)); }
void vmReleaseExecStack(VmContext* ctx);

// --- Numbers (vmnumbers.cpp) ---------------------------------------------------------------
int objGetFloat(VmValue v, float* out);
float objToFloat(VmValue v);
int objGetIntRounded(VmValue v, int32_t* out);
int32_t objToIntRounded(VmValue v);
int objGetIntegral(VmValue v, int32_t* out);
int objGetIntegral64(VmValue v, int64_t* out);
int objGetInteger(VmContext* ctx, VmValue v, int64_t* out);
int objArrayToFloats(VmValue v, float* out, int n);
int objStackToFloats(VmContext* ctx, VmValue* deepest, float* out, int n);
int64_t mathFloatToFixed12(float f);
float mathHypot(float a, float b);
int64_t mathGcd(int64_t a, int64_t b);
int64_t mathLcm(int64_t a, int64_t b);
int64_t mathAlignDown(int64_t a, int64_t b);
int64_t mathAlignUp(int64_t a, int64_t b);
void mathLerp2(float* out, const float* p, float t, const float* q);
void mathLerpN(float* out, const float* p, float t, const float* q, int n);
void mathScaledDiff(float* out, const float* p, const float* q, float t, int n);
void gsMatrixCopy(const float* source, float* destination);
int strCompare(const char* s1, const char* s2);
int memCopyWords(const uint32_t* source, uint32_t* destination, int count);
int memWordsDiffer(const uint32_t* p, const uint32_t* q, int count);
// The repeating cell of a halftone or pattern tile: its width and height; the
// row offset l (0: a plain rectangle) with the second width and height the
// position is first reduced by; the device-to-cell matrix; the lattice step
// (h along x, o along y) and the row step (l back along x, m along y).
struct VmTileCell {
    int32_t width, height;
    int32_t offset;
    int32_t width2, height2;
    float matrix[6];
    int32_t latticeX, latticeY;
    int32_t rowY;
};
// Reduces a device position into the tile's cell, in place.
void tileWrapPoint(int32_t* x, int32_t* y, const VmTileCell* tile);
int mathRoundToInt(float f);
int mathFloorToInt(float f);
float mathSinDeg(float angle);
float mathCosDeg(float angle);
float mathTanDeg(float angle);
float mathCotDeg(float angle);
float mathAtan2Deg(float y, float x, int fullCircle);
float mathPowf(float base, float exponent);
uint32_t mathIntPow(uint32_t base, uint32_t exponent);
int64_t vmIntMin(VmContext* ctx);
int64_t vmIntMax(VmContext* ctx);
int64_t vmIntValue(VmValue v);  // an immediate or boxed integer

// --- Deep copy (vmdeepcopy.cpp) ------------------------------------------------------------
// The chain of containers being copied, innermost first.
struct VmCopyChain {
    VmValue object;
    const VmCopyChain* outer;
};
// The deep copy of kind 0 (every part to global VM) or 2 (each part to its own VM).
VmValue objDeepCopyKind(VmContext* ctx, VmValue object, const VmCopyChain* chain, int kind);
VmValue objDeepCopy(VmContext* ctx, VmValue v);
VmValue objDeepCopySameVM(VmContext* ctx, VmValue v);
// Values kept past the restores that may come before their holder lets go of
// them (a page's display list, say). objOutlivesRestores: no restore can take
// the value (not in VM, global, or no save open now). objKeepPastRestore: the
// value itself, counted, when it outlives restores; else its copy in global
// VM; an error code when it cannot be copied (limitcheck for objects a deep
// copy does not take, VMerror).
bool objOutlivesRestores(VmContext* ctx, VmValue v);
VmValue objKeepPastRestore(VmContext* ctx, VmValue v);

// --- Dictionaries (vmdict.cpp) ---------------------------------------------------------------
int dictFindSlot(VmContext* ctx, VmDictStorage* storage, VmValue key);
int dictFindInsertSlot(VmContext* ctx, VmDict* dict, VmValue key);
int dictPut(VmContext* ctx, VmDict* dict, VmValue key, VmValue value);
int dictPutRaw(VmContext* ctx, VmDict* dict, VmValue key, VmValue value);
int dictPutSysNameRaw(VmContext* ctx, VmDict* dict, int sysName, VmValue value);
int dictPutSysName(VmContext* ctx, VmDict* dict, int sysName, VmValue value);
VmValue dictGet(VmContext* ctx, VmDict* dict, VmValue key);
VmValue dictGetSysName(VmContext* ctx, VmDict* dict, int sysName);
int dictUndef(VmContext* ctx, VmDict* dict, VmValue key);
void dictUndefSlot(VmContext* ctx, VmDict* dict, int slot);
void dictCopySlots(VmContext* ctx, VmDictStorage* source, VmDictStorage* target);
int dictCopyInto(VmContext* ctx, VmDict* source, VmDict* target);
void dictCacheForget(VmContext* ctx, VmDict* dict);
void dictCacheForgetKey(VmContext* ctx, VmValue key);
int dictStackPush(VmContext* ctx, VmDict* dict);
int dictStackGrow(VmContext* ctx);
VmValue dictStackLookup(VmContext* ctx, VmValue key);
VmValue dictStackLookupSysName(VmContext* ctx, int sysName);
int32_t dictStackLookupInt(VmContext* ctx, int sysName);
float dictStackLookupReal(VmContext* ctx, int sysName);
inline VmKeyCacheEntry* dictCacheEntry(VmContext* ctx, VmValue key) { return &ctx->g->keyCache[(key >> 4) & 255]; }
int dictOpCopy(VmContext* ctx);
void dictStackPopTo(VmContext* ctx, uint32_t depth);
void dictStackMark(VmContext* ctx, bool on);

// --- Execution (vmexec.cpp) ----------------------------------------------------------------
int vmExecLoop(VmContext* ctx);
int vmExecObject(VmContext* ctx, VmValue v);
int execHeapObject(VmContext* ctx, VmValue v);
int execImmediate(VmContext* ctx, VmValue v);
int execNameLookup(VmContext* ctx, VmValue name);
int vmGrowOperandStack(VmContext* ctx, uint32_t needed);
void vmSetErrorInfo(VmContext* ctx, VmValue key, VmValue value);
void vmSetErrorInfoName(VmContext* ctx, int sysName, const char* text);
void vmSetErrorInfoText(VmContext* ctx, VmValue value, const char* text);
void vmDeliverInterrupt(VmContext* ctx);
// For long work inside an operator: polls the host and, when an interrupt or
// timeout is pending that the loop would deliver now, takes it and answers
// its code (the operator ends with it as its error); otherwise 0.
int vmPollInterrupt(VmContext* ctx);
// How many interrupts and time-outs were raised as errors so far; with code,
// the last one's. A count that moved while a procedure ran that went on
// normally means the procedure caught one.
uint32_t vmInterruptsRaised(VmContext* ctx, int* code);
int vmInRepeatIteration(VmContext* ctx, int64_t n);
int vmExecFile(VmContext* ctx, VmValue file, int sysName, uint32_t flags);
// Element operators (the executors of element boxes)
int elemPushRef(VmContext* ctx, VmOperator* op);
int elemPush(VmContext* ctx, VmOperator* op);
int elemExecHeap(VmContext* ctx, VmOperator* op);
int elemExecImmediate(VmContext* ctx, VmOperator* op);
int elemExecName(VmContext* ctx, VmOperator* op);
bool vmIsElementBox(const VmOperator* op);

// Operand-stack helpers
inline int64_t vmStackCount(VmContext* ctx) { return ctx->top - ctx->base + 1; }
inline bool vmHas(VmContext* ctx, int n) { return ctx->top - ctx->base + 1 >= n; }
inline VmValue& vmArg(VmContext* ctx, int n) { return ctx->top[-n]; }
// Pushes v (taking over its reference); E_stackoverflow / E_VMerror when the stack cannot grow.
int vmPush(VmContext* ctx, VmValue v);
int vmPushRef(VmContext* ctx, VmValue v);
void vmPop(VmContext* ctx, int n);  // releases the n top operands

// --- Control operators (vmcontrol.cpp) -------------------------------------------------------
int opExec(VmContext* ctx, VmOperator* op);
int opStop(VmContext* ctx, VmOperator* op);
int opStopped(VmContext* ctx, VmOperator* op);

// --- Operators, host hooks and messages (vmops.cpp) ---------------------------------------------
int vmDefineOperator(VmContext* ctx, VmValue name, VmOpProc proc, int variant, VmDict* dict);
int vmDefineSystemOperator(VmContext* ctx, VmValue name, VmOpProc proc, int variant);
int vmDefineOperatorTables(VmContext* ctx);
// Operators of the runtime outside the operator table (vmresource.cpp).
int vmDefineRuntimeExtras(VmContext* ctx);
int vmDefineHostOperator(VmContext* ctx, const char* name, VmOpProc proc, VmValue attached);
int vmUndefineHostOperator(VmContext* ctx, const char* name);
int osMessagef(VmContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
int osSnprintf(VmContext* ctx, char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 4, 5)));
int osVsnprintf(VmContext* ctx, char* buffer, size_t size, const char* format, va_list args);
void osWriteMessage(VmContext* ctx, const char* text, int32_t length);
void osHostWriteOutput(VmContext* ctx, const char* data, int32_t length);
void osHostRenderPoll(VmContext* ctx);
void osHostPoll(VmContext* ctx);
void osHostNotifyState(VmContext* ctx, int state);
int osHostOpenRequest(VmContext* ctx, void* request);
int osHostPdfFileOpen(VmContext* ctx, void* hostArea);
void osHostPdfFileClose(VmContext* ctx, void* hostArea);
void osHostMemoryBudget(VmContext* ctx, int32_t contexts, int64_t* result);
[[noreturn]] void osFatal(VmContext* ctx, const char* message);
[[noreturn]] void osPanic(VmContext* ctx, const char* message);
int osIsFinite(double v);
int32_t osRealTime(VmContext* ctx, int reset);
int32_t osUserTime(VmContext* ctx);
// Milliseconds since the interpreter's start time (a negative mode restarts the clock first);
// the fixed value instead while osSetFixedClock holds one.
int32_t osElapsedMilliseconds(VmContext* ctx, int mode);
void osSetFixedClock(VmContext* ctx, int fixed, int32_t value);

// The internal pseudo-random generator: an additive lagged-Fibonacci generator
// over 31 words, apart from the job's rand and srand. Values are below 2^31.
int32_t vmRandomNext(VmContext* ctx);
void vmRandomSeed(VmContext* ctx, uint32_t seed);
void osConsoleWrite(VmContext* ctx, int handle, const char* data, int32_t length);

// --- Basic operators (vmbasic.cpp) ---------------------------------------------------------
VmValue objSetAttributes(VmContext* ctx, VmValue v, uint32_t setMask, uint32_t clearMask);
VmValue objTypeOf(VmContext* ctx, VmValue v);
int objEqual(VmContext* ctx, VmValue a, VmValue b);
int nameStringEqual(VmContext* ctx, VmValue name, VmValue object);
int opPop(VmContext* ctx, VmOperator* op);
int opMark(VmContext* ctx, VmOperator* op);
int opCleartomark(VmContext* ctx, VmOperator* op);
int opCvn(VmContext* ctx, VmOperator* op);

// --- Composite operators (vmcomposite.cpp) ---------------------------------------------------
int opEndArray(VmContext* ctx, VmOperator* op);
VmValue objArrayGet(VmArray* array, int64_t index);
// The element box of a compiled procedure that holds v (its reference moves in).
VmValue vmMakeElementBox(VmContext* ctx, VmValue v, int global);
int userObjectSet(VmContext* ctx, VmValue index, VmValue value, int grow);

// --- User parameters (vmuserparams.cpp) ----------------------------------------------------
void upInitDefaults(VmContext* ctx);
void upRelease(VmContext* ctx, VmUserParams* p);
void upCopy(VmUserParams* to, const VmUserParams* from);  // takes references
int setJobName(VmContext* ctx, VmValue name);
bool upBool(VmContext* ctx, int which);
int32_t upInt(VmContext* ctx, int which);
VmValue upObj(VmContext* ctx, int which);
// The real parameters the screens read (AccurateScreensDetails), as stored.
enum VmUserParamReal : int { UPR_Offset45 = 9, UPR_Multiply90 = 10 };
float upReal(VmContext* ctx, int which);
// The bound of the operand, dictionary or execution stack: its user
// parameter, or for 0 the depth currentuserparams reports (a stack without
// a bound lets a looping job take every byte of memory, copying the whole
// stack at each growth).
constexpr int32_t kStackLimitOfZero = 65536;
int32_t upStackLimit(VmContext* ctx, int which);
enum VmUserParamId : int {
    UPI_MaxFontItem, UPI_MinFontCompress, UPI_MaxUPathItem, UPI_MaxFormItem, UPI_MaxPatternItem, UPI_MaxScreenItem,
    UPI_MaxOpStack, UPI_MaxDictStack, UPI_MaxExecStack, UPI_MaxLocalVM, UPI_VMReclaim, UPI_VMThreshold,
    UPI_MaxSuperScreen, UPI_MinBlendSteps, UPI_MaxBlendSteps, UPI_HalftoneMode, UPI_JobTimeout, UPI_WaitTimeout,
    UPI_DispListSpillBytes, UPI_DispListTotalSpillBytes, UPI_MaxTransparencyImageResolution,
    UPI_CCITTDamagedRowsBeforeError, UPI_MaxImageMergeCache, UPI_MaxImageMergeItem, UPI_ImageMergeDiskThreshold,
    UPI_TransLimitComplexityOfTile, UPI_TransparencyTileWidth, UPI_TransparencyTileHeight, UPI_TransLimitObjectsInTile,
    UPI_TransLimitImagesInTile, UPI_MaxRecursiveForms, UPI_Threshold, UPI_BlackOverprint, UPI_PDFPageSizeBoxName,
    UPI_PDFClipBoxName, UPI_ColorImageDownsampleType, UPI_GrayImageDownsampleType, UPI_MonoImageDownsampleType,
    UPI_DefaultBlendSpace, UPI_DefaultRenderingIntent, UPI_OversampleScreens,
    UPI_INTCOUNT
};
enum VmUserParamObj : int { UPO_JobName, UPO_DispListSpillFile, UPO_ImageMergeFilename, UPO_CommentDict, UPO_EDSParams,
                            UPO_LockScreensDetails, UPO_SpotRemapping, UPO_COUNT };
// Boolean parameters read by the runtime itself
int upBoolIndex(const char* key);
extern int UPB_IgnoreDOSChars, UPB_PSLL3IntegerCompatibility, UPB_StrictCommentParsing, UPB_SimulateOverprint;

// --- Files (vmfile.cpp) ------------------------------------------------------------------
VmValue fileNew(VmContext* ctx, const char* name, intptr_t handle, int mode, int bufferSize);
VmValue fileOpenString(VmContext* ctx, VmString* string, int repeat);
int fileFillBuffer(VmContext* ctx, VmFile* file);
int fileFlushRaw(VmContext* ctx, VmFile* file);
int fileFlushBuffer(VmContext* ctx, VmFile* file);
int fileMakeRoom(VmContext* ctx, VmFile* file, int32_t count);
int fileFlushChain(VmContext* ctx, VmFile* file);
int fileClose(VmContext* ctx, VmFile* file, int final);
int fileReadBytes(VmContext* ctx, VmValue file, uint8_t* buffer, int32_t count);
int fileGetc(VmContext* ctx, VmFile* file);
int fileWriteBytes(VmContext* ctx, VmValue file, const uint8_t* data, int32_t count);
int fileWriteByte(VmContext* ctx, VmValue file, uint8_t byte);
int fileWriteString(VmContext* ctx, VmValue file, const char* text);
int fileWriteBuffered(VmContext* ctx, VmFile* file, const uint8_t** data, int32_t* count);
int fileSeek(VmContext* ctx, VmFile* file, int64_t position);
int fileRewind(VmContext* ctx, VmFile* file);
int fileSeekRead(VmContext* ctx, VmFile* file, int64_t position, uint8_t* buffer, int32_t count);
int64_t fileTell(VmFile* file);
int fileSkip(VmContext* ctx, VmFile* file, int64_t count);
int64_t fileBytesAvailable(VmContext* ctx, VmFile* file);
int fileCopyToFile(VmContext* ctx, VmFile* input, VmValue output);
int fileTruncate(VmContext* ctx, VmFile* file, int64_t length);
int fileAtEnd(VmFile* file);
// 1 when a stream of the file's chain of sources that needs its end of data
// read out (FS_NEEDSDRAIN) comes before a string or procedure source.
int fileChainNeedsDrain(VmContext* ctx, VmFile* file);
VmValue currentFile(VmContext* ctx);
void vmFileOpsRelease(VmContext* ctx);
int opRun(VmContext* ctx, VmOperator* op);
void fileStreamRelease(VmContext* ctx, VmFile* file);
VmValue fontDataRange(VmContext* ctx, VmValue source, int64_t offset, int64_t length, int skipPad, const uint8_t** out);
// The same range (pads skipped) as a block the caller may keep: a pointer into
// a source string, or a new copy of what had to be gathered; give it back with
// fontDataFreeRange, which frees only the copies.
VmValue fontDataCopyRange(VmContext* ctx, VmValue source, int64_t offset, int64_t length, const uint8_t** out);
void fontDataFreeRange(VmContext* ctx, VmValue source, const uint8_t* block);

// --- Devices (vmdevices.cpp, vmfsupport.cpp) --------------------------------------------------
IODevice* fsTableCopy(VmContext* ctx, const IODevice* table);
int fsInitDevices(VmContext* ctx);
void fsTermDevices(VmContext* ctx);
IODevice* fsFindDevice(VmContext* ctx, const char* name);
IODevice* fsLookupDevice(IODevice* table, const char* name, size_t length);
const VmStdFileParams* fsFindStdFileParams(VmContext* ctx, const char* name);
IODevice* fsDeviceForPath(VmContext* ctx, const char* name, int* index);
int fsSearchOrder(VmContext* ctx);
VmValue fsOpenFile(VmContext* ctx, const char* name, int mode, int permissions);
VmValue fsOpenTempFile(VmContext* ctx, const char* name, int bufferSize);
int fsDeleteFile(VmContext* ctx, const char* name);
int fsRenameFile(VmContext* ctx, const char* oldName, const char* newName);
int fsFileStatus(VmContext* ctx, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced, int64_t* created,
                 int* isDirectory);
int fsReleaseMemory(VmContext* ctx);
int fsHasRamDevice(VmContext* ctx);
int fsMatchTemplate(VmContext* ctx, IODevice* dev, const char* tmpl, const char* tmplEnd, const char* name,
                    const char* nameEnd);
int fsHasParentRef(VmContext* ctx, const char* name);
bool fsNameClimbsOut(const char* name);
// Restricted mode (vmrestrict.cpp): true while document PostScript runs.
bool vmRestrictedRefusesHostWrite(VmContext* ctx);
// Raises timeout (through the interrupt request) once the run's time bound has passed.
void vmRestrictedCheck(VmContext* ctx);
// Pushes a restricted run of the object inside stopped: when it is over, the
// stopped result (true after an error or the time bound) is on the stack.
// The bound is `milliseconds`, 0 the default of 5 seconds.
int vmExecRestricted(VmContext* ctx, VmValue object, uint32_t milliseconds);
int vmDefineRestrictedOperator(VmContext* ctx);
int vmDefineJobRestorableOperator(VmContext* ctx);  // .jobrestorable, for startjob
int fsSuffixDevicePath(IODevice* table, char* buffer, size_t size, const char* deviceName, int number, const char** old);
const char* fsMapPath(VmContext* ctx, const char* name);
const char* fsSkipDevicePrefix(const char* name);
int fsParseAliases(VmContext* ctx);
void fsFreeAliases(VmContext* ctx);
void fsFreeDeviceTable(VmContext* ctx);
extern const IODevice kVmStdFileDevices[4];
extern const VmStdFileParams kVmStdFileParams[2];

// --- Standard files (vmstdfiles.cpp) ------------------------------------------------------
int stdinQueueInput(VmContext* ctx, const uint8_t* data, int32_t length);
int stdinQueueEnd(VmContext* ctx);
int stdinRetainInput(VmContext* ctx);
void stdinFreeChunks(VmContext* ctx);
// The host stopping the job: what it sent and the job has not read yet is
// dropped, so that a job that carries on past its interrupt (a stopped context
// of its own catches it) waits for input instead of running the rest. New
// input from the host is read again.
void stdinDropInput(VmContext* ctx);
VmValue stdOpenStderr(VmContext* ctx, int mode);
VmValue stdOpenStdout(VmContext* ctx, int mode);
VmValue stdOpenStdin(VmContext* ctx, int mode);
int stdGetParams(VmContext* ctx, VmDict* dict);
int stdSetParams(VmContext* ctx, VmDict* dict);

// --- Scanner (vmscan.cpp, vmnumber.cpp) ----------------------------------------------------
void scanInitCharClasses(VmContext* ctx);
void scanSetCharClasses(VmContext* ctx, int ignoreDos, int objectFormat);
VmValue scanExecStep(VmFrame* frame);
int scanExecControl(VmFrame* frame, int code);
VmValue scanNumber(VmContext* ctx, const uint8_t* text, size_t length);
int opToken(VmContext* ctx, VmOperator* op);
// Scans one token from a string: 1 and the token (a counted reference) and the
// count of bytes consumed, 0 at the end of the string, or an error code.
int scanStringToken(VmContext* ctx, VmString* string, VmValue* token, int32_t* consumed);
void scanFreeBuffers(VmContext* ctx);
// One token from a file outside any execution frame: the token (a counted
// reference), 0 at the end of the file, or an error code; the scanner's own
// state is put back as it was.
VmValue scanFileToken(VmContext* ctx, VmValue file);
// Binary tokens (vmbintoken.cpp). The length of the token whose first `have`
// bytes are given: the whole length when they are all there, else minus the
// length known so far to be needed.
int64_t binTokenLength(const uint8_t* token, uint32_t have);
// The object of a complete token (a binary object sequence sets *isSequence),
// or an error with the offending text pushed.
VmValue binTokenConvert(VmContext* ctx, const uint8_t* token, uint32_t length, int* isSequence);
void vmUserNamesRelease(VmContext* ctx);

// --- Binding (vmbind.cpp) -------------------------------------------------------------------
int bindNeeded(VmContext* ctx, VmValue procedure);
VmValue bindProcedure(VmContext* ctx, VmValue procedure);

// --- System parameters (vmsysparams.cpp) ----------------------------------------------------
int passwordCheckDict(VmContext* ctx, VmDict* d);
void sysParamsInit(VmContext* ctx);
void sysParamsRelease(VmContext* ctx, int all);

// --- Resources (vmresource.cpp) --------------------------------------------------------------
int wildcardMatch(const uint8_t* pattern, size_t patternLength, const uint8_t* text, size_t textLength);
VmValue resourceInstances(VmContext* ctx, int categorySysName);
VmValue encodingBestMatch(VmContext* ctx, VmArray* encoding, const char* const* candidates, VmValue* instance);
// The candidate Encoding instance (a null-terminated list of names) differing from the 256 glyph names at the
// fewest codes (.notdef names do not count, the first wins ties): its name, and its array in *instance; VM_NULL
// when the category, the instances or the list are missing.
VmValue encBestStandardEncoding(VmContext* ctx, VmArray* names, VmValue* instance, const char* const* candidates);
VmValue encodingFindInstance(VmContext* ctx, VmArray* encoding);
// The Encoding instance of the name already defined (local first, as
// findresource looks), whatever the allocation mode; VM_NULL when none is.
VmValue encodingInstance(VmContext* ctx, VmValue name);

// --- Life cycle (vmlife.cpp) ---------------------------------------------------------------
int vmRebindFontDirectory(VmContext* ctx);
// Pushes the executive: standard input runs inside stopped until it ends, and
// errordict's handleerror reports each error that stops it. The job frame
// pushes one after the start-up command.
int vmPushExecutive(VmContext* ctx);
void vmSetHostState(VmContext* ctx, int state);
int vmThreadMode();
// This context's worker index: the slot it holds, else the first free entry
// of the process-wide worker table, taken under the table's lock; the table
// size when none is free or the context has reported an error.
int vmClaimWorkerSlot(VmContext* ctx);
// The process-wide number of worker contexts (the worker table's size).
int vmWorkerCount();
// The interrupt handling after playback was stopped by an interrupt: the
// pending code when the loop would take it now (the caller ends with it), 2
// when a frame ending the loop was pushed, else 0 (none pending, or the
// interrupt stays pending for the loop to deliver).
int vmInterrupt(VmContext* ctx);
VmContext* vmProcessContext();
// The process-wide switch the output devices set: 1 without a context or for
// a value above 1 (nothing changes), else 0. vmSwitch answers it.
int vmSetSwitch(VmContext* ctx, uint32_t value);
uint32_t vmSwitch();

// --- Small helpers ---------------------------------------------------------------------------
inline VmGlobals* vmG(VmContext* ctx) { return ctx->g; }
inline int vmAllocGlobal(VmContext* ctx) { return ctx->allocMode ? 8 : 0; }
inline bool vmObjIsGlobal(VmValue v) { return !vmIsHeap(v) || (vmObj(v)->attrs & A_GLOBAL); }
// True when a value may be stored into a global container.
inline bool vmStorableInGlobal(VmValue v) { return !vmIsHeap(v) || (vmObj(v)->attrs & A_GLOBAL); }
inline int vmStringText(VmValue v, const uint8_t** p) {
    VmString* s = vmStr(v);
    *p = s->chars;
    return s->h.length;
}

// --- Glyph-cache blocks (vmglyphblocks.cpp) ---------------------------------------------------
// A block of the glyph-cache pool: the flag word (the block size in 4-byte
// units in its low 20 bits; the upper bits are the font cache's), a busy
// byte (1 for the scratch block), the header size, then the owner's fields;
// the caller's data follows the header.
enum : uint32_t {
    VMGB_EXTENT = 0xFFFFF,
    VMGB_UNMARKED = 0x100000,   // cleared by a recorded list's mark-glyphs
    VMGB_LISTMARK = 0x200000,   // set by it
    VMGB_LISTHELD = 0x400000,   // used by a display list: not freed until its store resets
    VMGB_OFFSETS = 0x800000,    // an offset pair is present
    VMGB_COUNTEDREF = 0x2000000 // the last header word holds a counted object reference
};
struct VmGlyphBlock {
    uint32_t flags;
    uint8_t busy;
    uint8_t headerSize;
    uint8_t format;
    uint8_t kind;  // a tag the owner checks when it finds a block by address
    uint8_t owner[64];
};
static_assert(sizeof(VmGlyphBlock) == 72, "glyph block header");
inline uint8_t* vmGlyphBlockData(VmGlyphBlock* b) { return reinterpret_cast<uint8_t*>(b) + b->headerSize; }
// A block for a glyph of data bytes (null above MaxFontItem, or when the pool
// cannot give one even after purging the font cache). longHeader adds 16
// bytes of owner fields, refWord a pointer-sized reference word at the end of
// the header; useScratch takes the scratch block for data of at least
// MinFontCompress bytes.
VmGlyphBlock* vmNewGlyphBlock(VmContext* ctx, size_t data, int longHeader, int useScratch, int refWord);
void vmFreeGlyphBlock(VmContext* ctx, VmGlyphBlock* block);
// The font cache's glyph blocks: a long header without a reference word, tagged.
inline constexpr uint8_t kVmGlyphCacheHeader = 88;
inline constexpr uint8_t kVmGlyphCacheKind = 0x47;
// The font cache's block whose data starts at the address, or null for an
// address that is not one (a glyph record made elsewhere).
VmGlyphBlock* vmGlyphBlockOfData(VmContext* ctx, const void* data);
// Frees the scratch block (the context's caches go).
void vmGlyphScratchRelease(VmContext* ctx);
