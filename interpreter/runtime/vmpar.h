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
