// Thread records and the dispatcher of ordered hand-offs.
#pragma once

#include "vmcontext.h"

struct KPLThreadRec;
using KPLThread = KPLThreadRec*;
struct KPLEventRec;

// A task run by the dispatcher when its sequence number comes up.
struct VmOrderedTask {
    int32_t sequence;
    int (*proc)(void* a, void* b);
    void* a;
    void* b;
    int result;
    void* done;  // set by parRunOrderedTask
    VmOrderedTask* next;
    VmContext* ctx;  // the poster, when the task is a context's hand-off
};

// An image-data request (message 0x8000): a block of image rows for the
// receiving queue, run by the dispatcher in sequence order. The poster waits
// for the request event of its slot (its worker index), which the dispatcher
// sets once the request has run, been skipped or failed; the dispatcher never
// touches a request after setting its event.
struct VmImageRequest {
    VmContext* ctx;
    uint32_t sequence;
    uint32_t* queueCount;  // blocks of the queue already run
    void** queueParked;    // the queue's early arrivals, by sequence number
    int32_t event;         // the slot whose request event is set
    int (*proc)(VmImageRequest* request);  // none: a block that only takes its turn
    void* data;
    void* node;
    int result;            // the procedure's, or the context's failure
    VmImageRequest* next;  // in the queue's parked list
};

int parInit(VmContext* ctx);
void parShutdown(VmContext* ctx);
// The dispatcher's queue length: band count x workers x band count (1600 in
// single-band mode), times the pool threads in thread mode 1.
int32_t parDispatcherQueueLength(int bandCount, int workers, int singleBand, int threadMode, int poolThreads);
// What the set-up made: the queue length it computed, the band records and
// their event pairs (none in single-band mode), the four device locks of more
// than one band, the 16 cache words (-1), the worker table (17 thread ids;
// 0 where no worker runs) and the dispatcher's thread id (0 when stopped).
struct VmBandRecord {
    int32_t progress;     // steps done; -1 once the band is finished
    int32_t fields[25];   // the output devices' and the display list's
};
static_assert(sizeof(VmBandRecord) == 104);
int32_t parQueueLength();
int parBandRecordCount();
VmBandRecord* parBandRecord(int band);
KPLEventRec* parBandEvent(int band, int which);
VmLockRecord* parBandLock(int index);
int32_t parCacheWord(int index);
uint64_t parWorkerTableEntry(int index);
uint64_t parDispatcherThreadId();
// Posts the task to the dispatcher and waits until it has run; its result.
int parRunOrderedTask(VmOrderedTask* task);
void parSetNextSequence(int32_t n);
int parSetWorkerCount(int n, int processors);
// The pool thread count setting, stored as it is (clamped with the worker count).
void parSetPoolThreadCount(int n);
int parNewThreadRecord(VmContext* ctx);
int parFreeThreadRecord(VmContext* ctx);
// The render budget of a new or reset context: the master of single-context
// mode takes the process-wide record, other contexts their own in thread mode
// (none otherwise); 156,866,048 bytes unless the budget hook answers
// otherwise. The budget, -1 without a record; the record itself.
void parSetBudget(VmContext* ctx, int master);
int64_t parRenderBudget(VmContext* ctx);
const int64_t* parBudgetRecord(VmContext* ctx);
void parSetOwner(VmContext* ctx, uint64_t id);
VmLockRecord* parContextLock(VmContext* ctx);
int parIsWorker(VmContext* ctx);
// The thread record's work areas, of one entry per worker each (the record's
// worker count): 248 and 128 bytes for the output devices and the display
// list, and a table of parked requests with its first free entry; and the
// record's five words (cleared at creation, the last -1). 1 without a record.
struct VmParkedEntry {
    void* request;
    VmParkedEntry* next;
};
static_assert(sizeof(VmParkedEntry) == 16);
struct VmWorkAreas {
    int32_t entries;
    uint8_t* area1;
    uint8_t* area2;
    VmParkedEntry* parked;
    VmParkedEntry** firstFree;
    int32_t* words;
};
int parWorkAreas(VmContext* ctx, VmWorkAreas* areas);

// Posts the request to the dispatcher → 0, or 250 when the context has no
// worker slots, the event index is not one of them or the post fails.
int parPostImageRequest(VmImageRequest* request);
// Waits for the request event of the slot → 0, or 250.
int parWaitImageRequest(VmContext* ctx, int slot);
// Posts and waits → the request's result (250 when posting or waiting fails).
int parImageRequest(VmImageRequest* request);
// Waits until the dispatcher has left every request it answered.
void parImageQuiesce();
// The context's first image-work failure (0 none); setting keeps the first.
int parImageWorkerError(VmContext* ctx);
void parImageWorkerFail(VmContext* ctx, int error);
void parImageWorkerClear(VmContext* ctx);
// Early arrivals of the context waiting at the dispatcher (for tests).
int parImageParkedCount(VmContext* ctx);
// The least visible columns and rows of an image whose rows go to the image
// slots (set with the dispatcher).
void parImageThresholds(int* columns, int* rows);
// The image slots each new context gets: 0 and 1 give none; more is clamped
// to 16 and to twice the processors.
void parSetImageWorkerCount(int n, int processors);
int parImageWorkerCount();

// --- Thread mode 1: several render contexts over one job ---------------------------------------
// The mode (0 or 1), set before the dispatcher starts; above 1 is refused (1).
int parSetThreadMode(int mode);
// Marks the context as a worker context of the job (its index among the workers),
// or says that the master has work running on the pool threads.
void parSetWorker(VmContext* ctx, int index);
void parSetWorkPending(VmContext* ctx, int pending);
// The slot table of the pool threads: a free slot now taken by the context
// (the slot count when none is free or the context has reported an error).
int parTakeSlot(VmContext* ctx);
void parFreeSlot(VmContext* ctx, int index);
void parFreeAllSlots(VmContext* ctx);
int parSlotCount();
// Records the context's first error and frees its slot.
void parReportError(VmContext* ctx, int error);
int parContextError(VmContext* ctx);
// In thread mode 1, on a worker context or one with work pending, runs the
// procedure on the dispatcher in the order of the contexts' slots and waits
// for it (18 when the hand-off fails or the procedure failed; the failure
// becomes the context's error); otherwise calls it directly.
int parHandOff(VmContext* ctx, void* device, int (*procedure)(VmContext*, void*, void*, void*), void* argument,
               void* data);
// Hooks of the master context (workers can neither add nor remove: 1; outside
// thread mode 1 nothing is kept: 0).
int parRegisterHook(VmContext* ctx, void (*procedure)(void*), void* data);
int parUnregisterHook(VmContext* ctx, void (*procedure)(void*), void* data);
int parHookCount();
// The master's step is done: the worker state becomes idle → 1.
int parStepDone(VmContext* ctx);
// The state of the pool threads (0 idle, 3 running), read under its lock.
int parWorkerState(VmContext* ctx);

// Band sequencing of the output devices: a job waits for its band's turn.
struct VmJobRecord {
    int32_t bandEvent;  // the band event it waits on
    int32_t band;       // -1 none
    int32_t waitStep;   // the band's progress the job waits for
    int32_t base;
    int32_t expected, done;
    int32_t complete;
    int32_t state;      // 2 while waiting
    int32_t mustWait;
    int64_t openMs, readMs, writeMs;
    // Output page numbers for file names: the base, and the pages kept since
    // numbering started (numbering: the continuation flag).
    int32_t basePage;
    int32_t pageOffset;
    int32_t numbering;
    // The job's output: pages sent out and the copies asked for them.
    int32_t pagesOutput;
    int64_t copiesOutput;
    // Passes over a page the band steps finished (changed atomically).
    int32_t passesFinished;
    // The writer page handles of the page in progress, one per plane (owned).
    void** planeHandles;
    int32_t planeHandleCount;
};
void parSetJob(VmContext* ctx, VmJobRecord* job);

// --- Output page accounting of the job -------------------------------------------------------
// The job record of the context: the one an output device set, else the
// context's own (base page 1); none without a thread record.
VmJobRecord* jobRecord(VmContext* ctx);
// The output page number for file names: the first call after numbering was
// (re)started answers the base and starts it, later calls the base plus the
// pages kept since; -1 without a job record. Every plane of one page gets the
// same number.
int32_t jobPageNumber(VmContext* ctx);
// 1 to go on after a page's output (no job distribution exists, so always,
// given a job record), 0 to stop. A kept page advances the running offset
// once numbering has started.
int jobKeepPage(VmContext* ctx);
// A page goes out in `copies` copies (none counted below 1) → 0, or 1
// without a job record.
int jobCountCopies(VmContext* ctx, int32_t copies);
// Clears the continuation flag: the next page number is the base again.
void jobRestartPageNumbers(VmContext* ctx);
// A band's progress (steps done; -1 once finished) → 0, or 1 for no such band.
int parSetBandProgress(int band, int32_t progress);
// 1 when the job may go on (after waiting for its band event when its band's
// progress is not the step it waits for, or the band before is not finished);
// 0 without a job or when waiting fails.
int parWaitTurn(VmContext* ctx);
// Sets the band event → 0, or 1 for no context or an index out of range.
int parWakeBand(VmContext* ctx, int index);

// --- Pool threads of thread mode 1 --------------------------------------------------------------
// What a band-rendering output device gives the hand-off: hooks around the
// master's procedure and the work each pool thread does in a step. Every
// hook may be none; each answers 0 or an error.
struct VmParDevice {
    int (*begin)(VmContext* ctx, void* data);          // before the master's procedure (parRunTask)
    int (*worker)(VmContext* worker, int index, void* data);  // on each pool thread (parRunBand)
    int (*end)(VmContext* ctx, void* data);            // after the procedure without pool threads
    void* data;
};
using VmParProcedure = int (*)(VmContext* ctx, VmParDevice* device, void* data);

// Asks every device of the chain to prepare (its control with code 1), then
// starts the pool threads, each with a worker context over the master's
// global VM, and waits until all have started: the worker state is running
// and the master's record says so (flag 0x20). 0, 18 on a failed platform
// call or a device's error, 1 outside thread mode 1 or on a worker context.
int parStartWorkers(VmContext* ctx);
// Stops the pool threads, frees their worker contexts → the first non-zero
// exit code of the threads (a thread's exit code is its worker's first error).
int parStopWorkers(VmContext* ctx);
int parWorkersStarted(VmContext* ctx);
// The worker context of pool thread `index`, or none.
VmContext* parWorkerContext(VmContext* ctx, int index);
int parPoolSize();
// Without pool threads the procedure runs at once. A worker context only
// says it is done. The master waits until every pool thread has finished its
// step, calls the device's begin hook and runs the procedure; with pool
// threads running the ordered hand-offs then start again at sequence 0 with
// every slot free and nobody waiting.
int parRunTask(VmContext* ctx, VmParDevice* device, VmParProcedure procedure, void* data);
// One step of band work. Without pool threads: the procedure, then the
// device's end hook. On the master: publishes the step, runs the procedure
// while every pool thread runs the device's worker hook, and waits for them
// all (breaking a deadlock of ordered hand-offs when it finds one); 18 when a
// pool thread failed (its error stays in its worker context), else 0, with
// work pending while tasks are left. A worker context waits for its step,
// runs it and says it is done (18 on a failed platform call or a failed
// hook; 1 once the pool is told to stop).
int parRunBand(VmContext* ctx, VmParDevice* device, VmParProcedure procedure, void* data);
// Tasks of the step: the count the master publishes, and the next one taken
// by any thread (-1 when none is left).
void parSetTaskCount(int n);
int parTakeTask();
int parTasksLeft();
// Waits for the n threads and frees them → the first non-zero exit code.
int parThreadExitCodes(VmContext* ctx, KPLThread* threads, int n);
// The test of a deadlock of ordered hand-offs: tasks wait for their turn and
// every pool thread still in its step is one of them.
int parIsDeadlocked();
// Lets the first waiting task of another context go without its turn (its
// result 0, its slot freed); the message output says so. 1 when one went.
int parRecoverDeadlock(VmContext* ctx);
int parWaitingCount();
// Serialises fatal ends: the first caller runs the configuration's fatal
// hook with the code and ends the process (-1); a later caller on another
// thread ends its own thread.
[[noreturn]] void parFatalExit(VmContext* ctx, int code);

// --- I/O time accounting of the current job ------------------------------------------------------
// The switch (0 or 1): above 1, or in single-band mode, refused (1).
// Process-wide settings: immediate writing of the emulated file system's
// directory files (the getter also honours the flag the context's creator
// set; -1 without a context), the memory reserve flag (250 above 1) and a
// memory value for the segment layer, the image hand-off flag (1 above 1 or
// without a context), the band total and the next band of the page device.
int parSetImmediateWrite(int on);
int parImmediateWrite(VmContext* ctx);
// The flag the context's creator keeps in its thread record (0 or 1; 1
// without a thread record or for other values).
int parSetCreatorFlag(VmContext* ctx, int flag);
int parSetMemoryReserve(int on);
int parMemoryReserve();
void parSetMemoryValue(int64_t value);
int64_t parMemoryValue();
int parSetImageHandOff(VmContext* ctx, int on);
int parImageHandOff(int* on);
void parSetBandTotal(int32_t total);
int32_t parBandTotal();
// The threaded mode's process-wide band layout, which the master publishes
// and the contexts rendering for it take: the band threads (the pool's, as
// many as it starts, at most 16, fewer under a limit), the band count (the band
// total: setting it grows the band table, 16 zeroed bytes a band; VMerror
// when it cannot) and the band height.
int32_t vmBandThreads();
void parSetBandThreadLimit(int32_t threads);  // 0: every pool thread
int32_t vmBandCount();
int vmSetBandCount(int32_t count);
int32_t vmBandHeight();
void vmSetBandHeight(int32_t rows);
int32_t vmBandTableEntries();
void parSetNextBand(int32_t band);
int32_t parNextBand();
// The tasks waiting for their turn: one fewer, none.
void parLeaveWait();
void parResetWaiting();
int parSetIoTiming(int on);
int parIoTiming(int* on);  // 1 when the argument is null
// Each answers 1 without a context, a thread record or a job, else 0.
int parAddOpenTime(VmContext* ctx, int64_t ms);
int parAddReadTime(VmContext* ctx, int64_t ms);
int parAddWriteTime(VmContext* ctx, int64_t ms);
int parGetStep(VmContext* ctx, int32_t* step);
int parSetStep(VmContext* ctx, int32_t step);
int parJobComplete(VmContext* ctx, int* complete);
// The step counter plus the job's base when the job is complete, otherwise
// the base, with the step counter set to 1; -1 without a job.
int32_t parNextRow(VmContext* ctx);
