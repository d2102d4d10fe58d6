// The filter pipeline: a chain of stages, each connected on the calling
// thread to the context of the stage before it when the pipeline runs. A
// producer stage builds DOM content that later stages take from its context.
#pragma once

#include <cstdint>
#include <string_view>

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
};

// One stage of a pipeline.
class IFilter : public virtual IRCObject {
public:
    virtual bool initialise(const shared_ptr<ISession>& session) = 0;
    // The context this stage gives the next one (empty before it is connected).
    virtual shared_ptr<IFilterContext> getContext() = 0;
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

class IFilterPipeline : public virtual IRCObject {
public:
    virtual bool appendFilter(const shared_ptr<IFilter>& filter) = 0;
    virtual void setSession(const shared_ptr<ISession>& session) = 0;
    // Connects every stage to the context of the one before it, on the calling
    // thread, then returns the running job (empty when it cannot start).
    virtual shared_ptr<IJob> run(const shared_ptr<IRCObject>& parameters, IRCObject* listener) = 0;
};

}  // namespace KPL
