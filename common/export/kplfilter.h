// The filter pipeline: a chain of stages, each connected on the calling
// thread to the context of the stage before it when the pipeline runs. A
// producer stage builds DOM content that later stages take from its context.
#pragma once

#include <cstdint>
#include <string_view>

#include "kpllock.h"
#include "kplobject.h"

namespace KPL {

class IDOMNode;
class IDOMCatalog;
class ISession;
class IJob;
class IGenericFilter;

constexpr CClassID kFilterPipelineClassID(0xd0b71f56, 0x95094951, 0xad24115d, 0xf604f3b6);
constexpr CClassID kGenericFilterClassID(0x8b028210, 0xba0c46a8, 0xbe279814, 0xf08804ce);

// What a stage offers the stage after it.
class IFilterContext : public virtual IRCObject {
public:
    // Each false when the stage has none.
    virtual bool getDOMContentRoot(shared_ptr<IDOMNode>& out) = 0;
    virtual bool getDOMCatalog(shared_ptr<IDOMCatalog>& out) = 0;
    // Held by the producer while it adds children to the content root and by
    // any other thread while it walks them; null when the stage needs none.
    virtual CKPLCriticalSection* getContentLock() { return nullptr; }
};

// One stage of a pipeline.
class IFilter : public virtual IRCObject {
public:
    virtual bool initialise(const shared_ptr<ISession>& session) = 0;
    // The context this stage gives the next one (empty before it is connected).
    virtual shared_ptr<IFilterContext> getContext() = 0;
    // Called by the run for every stage after the first, with the context of
    // the stage before it; false stops the run.
    virtual bool connect(IFilterContext* upstream) {
        (void)upstream;
        return true;
    }
};

// The first stage of a pipeline: the run hands it the parameter object; it
// makes its context (content root and catalog) before it returns and goes on
// producing in a job of its own. Errors of the work end that job.
class IProducerFilter : public IFilter {
public:
    // The running job; empty when the parameters are refused or the work cannot start.
    virtual shared_ptr<IJob> start(const shared_ptr<IRCObject>& parameters) = 0;
};

// The body of a generic stage; the stage owns it.
class IFilterImplementation {
public:
    virtual ~IFilterImplementation() = default;
    // Called when the pipeline connects the stage to the one before it.
    virtual bool connect(IGenericFilter* stage, IFilterContext* upstream) = 0;
    virtual bool acceptsInput() const = 0;
    virtual bool producesOutput() const = 0;
    virtual int32_t getStageKind() const = 0;
    // The stage's name, given the name the pipeline proposes.
    virtual std::string_view getName(std::string_view proposed) const = 0;
    virtual uint32_t getFlags() const = 0;
    virtual CClassID getClassID() const = 0;
};

// A stage that delegates to an implementation it owns (deleted when replaced
// or when the stage is destroyed).
class IGenericFilter : public IFilter {
public:
    virtual void setImplementation(IFilterImplementation* implementation) = 0;
    virtual IFilterImplementation* getImplementation() const = 0;
};

// Made by a class factory (kFilterPipelineClassID, kGenericFilterClassID;
// registerFoundationClasses enters both). Threads: one thread builds and runs
// a pipeline.
class IFilterPipeline : public virtual IRCObject {
public:
    virtual bool appendFilter(const shared_ptr<IFilter>& filter) = 0;
    virtual void setSession(const shared_ptr<ISession>& session) = 0;
    // Starts the first stage (an IProducerFilter) with the parameters, then
    // connects every later stage to the context of the one before it, on the
    // calling thread, and returns the producer's running job. Empty when there
    // is no producer first, the producer does not start, or a stage refuses
    // its connection (the job is then aborted and waited for). Running twice
    // is refused.
    virtual shared_ptr<IJob> run(const shared_ptr<IRCObject>& parameters, IRCObject* listener) = 0;
};

// Enters the pipeline and the generic stage (registerFoundationClasses calls it).
void registerFilterClasses(IKPLClassFactory* factory);

}  // namespace KPL
