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
