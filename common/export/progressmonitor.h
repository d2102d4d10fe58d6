// Following and stopping long work: a progress monitor carries the two
// optional objects the caller gives, an abort object the work asks whether
// to stop (the work then fails with error 15) and a progress tick it reports
// to. Both are implemented by the SDK's user.
//
// Threads: a monitor never changes after creation; any thread may read it.
#pragma once

#include <cstdint>

#include "kplrcobject.h"

namespace TulnOrvo {

class IAbort : public virtual KPL::IRCObject {
public:
    // True once the work is to stop; may be asked from any thread.
    virtual bool isAborted() = 0;
};

class IProgressTick : public virtual KPL::IRCObject {
public:
    virtual void setTotal(uint64_t total) = 0;
    virtual void tick() = 0;
    virtual void tickPage() = 0;
};

class IProgressMonitor : public virtual KPL::IRCObject {
public:
    // New references; null when the monitor was made without one.
    virtual KPL::shared_ptr<IProgressTick> getProgressTick() const = 0;
    virtual KPL::shared_ptr<IAbort> getAbort() const = 0;

    static KPL::shared_ptr<IProgressMonitor> create(const KPL::shared_ptr<IAbort>& abort);
    static KPL::shared_ptr<IProgressMonitor> createWithContext(const KPL::shared_ptr<IProgressTick>& tick,
                                                               const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
