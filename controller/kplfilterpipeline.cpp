// The filter pipeline and the generic stage.
#include <vector>

#include "kplerror.h"
#include "kplfilter.h"
#include "kpljob.h"
#include "kplsession.h"

namespace KPL {

namespace {

class CFilterPipeline : public IFilterPipeline, public IKPLObject {
public:
    CClassID getClassID() const override { return kFilterPipelineClassID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool appendFilter(const shared_ptr<IFilter>& filter) override {
        if (!filter || m_ran) return false;
        m_stages.push_back(filter);
        return true;
    }

    void setSession(const shared_ptr<ISession>& session) override { m_session = session; }

    // Starts the first stage, then connects the others in order, so the producer may already be
    // working meanwhile. With three stages, the second gets the context of the first, and the
    // third that of the second, which a generic stage offers only once it is connected itself.
    shared_ptr<IJob> run(const shared_ptr<IRCObject>& parameters, IRCObject*) override {
        if (m_ran || m_stages.empty()) return {};
        // Set before the producer is looked for, so a failed start also uses up the pipeline. An
        // empty pipeline returns earlier and can still be filled and run.
        m_ran = true;
        auto* producer = dynamic_cast<IProducerFilter*>(m_stages.front().get());
        if (!producer) return {};
        shared_ptr<IJob> job = producer->start(parameters);
        if (!job) return {};
        for (size_t i = 1; i < m_stages.size(); ++i) {
            shared_ptr<IFilterContext> upstream = m_stages[i - 1]->getContext();
            if (!upstream || !m_stages[i]->connect(upstream.get())) {
                // No producer work outlives a run that failed.
                job->abort();
                // CKPLJob's abort only raises a flag, so this loop lasts until the producer ends
                // its job, looking again at least every 100 ms.
                while (job->wait(100) == IJob::kRunning) {
                }
                return {};
            }
        }
        return job;
    }

private:
    std::vector<shared_ptr<IFilter>> m_stages;
    shared_ptr<ISession> m_session;
    bool m_ran = false;
};

// A stage whose work is done by an implementation set from outside, which must be there before
// connect. The stage is its own context: in a chain of such stages a content request passes back
// from one to the next until it reaches the producer's context.
class CGenericFilter : public IGenericFilter, public IKPLObject, public IFilterContext {
public:
    // The body runs before the members are released, so the upstream context is still held while
    // the implementation is deleted.
    ~CGenericFilter() override { delete m_implementation; }

    CClassID getClassID() const override { return kGenericFilterClassID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool initialise(const shared_ptr<ISession>& session) override {
        if (!session) return false;
        m_session = session;
        return true;
    }

    shared_ptr<IFilterContext> getContext() override {
        if (!m_upstream) return {};
        return shared_ptr<IFilterContext>(this);
    }

    bool connect(IFilterContext* upstream) override {
        if (!upstream || !m_implementation) return false;
        // The implementation connects first. If it refuses, m_upstream is unchanged, so a stage
        // that was never connected goes on offering no context.
        if (!m_implementation->connect(this, upstream)) return false;
        m_upstream = shared_ptr<IFilterContext>(upstream);
        return true;
    }

    // The stage passes on what the stage before it offers.
    bool getDOMContentRoot(shared_ptr<IDOMNode>& out) override {
        return m_upstream ? m_upstream->getDOMContentRoot(out) : false;
    }
    bool getDOMCatalog(shared_ptr<IDOMCatalog>& out) override {
        return m_upstream ? m_upstream->getDOMCatalog(out) : false;
    }
    // Handing on the upstream lock makes chained stages guard the shared content with the same
    // lock; it is null before connection.
    CKPLCriticalSection* getContentLock() override { return m_upstream ? m_upstream->getContentLock() : nullptr; }

    void setImplementation(IFilterImplementation* implementation) override {
        // Setting the same implementation again must not delete it. The stage owns what it is
        // given, and null just removes the current one.
        if (implementation == m_implementation) return;
        delete m_implementation;
        m_implementation = implementation;
    }
    IFilterImplementation* getImplementation() const override { return m_implementation; }

private:
    IFilterImplementation* m_implementation = nullptr;
    shared_ptr<ISession> m_session;
    shared_ptr<IFilterContext> m_upstream;
};

shared_ptr<IKPLObject> createFilterPipeline(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CFilterPipeline>();
}
shared_ptr<IKPLObject> createGenericFilter(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CGenericFilter>();
}

}  // namespace

// registerFoundationClasses has already refused a null factory when it calls this. Both classes
// must be created with a null record, since their init returns false.
void registerFilterClasses(IKPLClassFactory* factory) {
    factory->registerClass(kFilterPipelineClassID, &createFilterPipeline);
    factory->registerClass(kGenericFilterClassID, &createGenericFilter);
}

}  // namespace KPL
