// The thread pool: worker threads taking work items from one queue.
//
// Workers start lazily as items are queued, up to the pool's size. A worker
// runs each item once, reports an exception escaping it as a warning and goes
// on with the next item. Destroying a pool stops and joins every worker.
#pragma once

#include <cstdint>

#include "kplrcobject.h"

namespace KPL {

class ITPWorkItem : public virtual IRCObject {
public:
    virtual void run() = 0;
    // For the item's owner.
    virtual bool hasFailed() const { return false; }
    virtual bool wasAborted() const { return false; }
    // True only for the pool's own stop item.
    virtual bool isStopItem() const { return false; }
};

class IThreadPool : public virtual IRCObject {
public:
    // Error 16 for a null item; error 2 when a worker cannot be started.
    virtual void queueWorkItem(const shared_ptr<ITPWorkItem>& item, bool atFront) = 0;
    virtual int getThreadCount() const = 0;

    // requested 0 takes the processor count, which ORVO_THREADPOOL_NUM_THREADS
    // (a positive whole number) replaces after printing
    // "Using %d threads in thread pool\n"; a resulting count below 1 is error 16.
    static shared_ptr<IThreadPool> create(int requestedThreads);
    // Same, reading a different variable for the size (empty name: none).
    static shared_ptr<IThreadPool> create(int requestedThreads, const char* sizeVariable);
};

// Creates the process-wide pool once (later calls keep the first).
void createProcessThreadPool();
// The process-wide pool; error 2 (place "controller\threadpool") when none was created.
shared_ptr<IThreadPool> getThreadPool();

}  // namespace KPL
