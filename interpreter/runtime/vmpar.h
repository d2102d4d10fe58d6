// Thread records and the dispatcher of ordered hand-offs.
#pragma once

#include "vmcontext.h"

// A task run by the dispatcher when its sequence number comes up.
struct VmOrderedTask {
    int32_t sequence;
    int (*proc)(void* a, void* b);
    void* a;
    void* b;
    int result;
    void* done;  // set by parRunOrderedTask
    VmOrderedTask* next;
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
// Posts the task to the dispatcher and waits until it has run; its result.
int parRunOrderedTask(VmOrderedTask* task);
void parSetNextSequence(int32_t n);
int parSetWorkerCount(int n, int processors);
int parNewThreadRecord(VmContext* ctx);
int parFreeThreadRecord(VmContext* ctx);
void parSetOwner(VmContext* ctx, uint64_t id);
VmLockRecord* parContextLock(VmContext* ctx);
int parIsWorker(VmContext* ctx);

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
