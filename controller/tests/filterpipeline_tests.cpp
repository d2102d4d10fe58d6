/*
 * Runs filter pipelines built from a fake producer and recording stages, and checks the order of
 * the steps and the cases in which run refuses. The fakes append to g_events as they are called,
 * so the order can be compared as one list. The producer makes its context and its job when
 * started; each generic stage hands the context before it to its CRecorder, which asks it for the
 * catalog. The job's thread runs until the job is aborted, so an abort has to come before the
 * producer is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "domcatalog.h"
#include "kplfilter.h"
#include "kpljob.h"
#include "kplobject.h"
#include "kplsession.h"

using namespace KPL;

namespace {

// The producer's worker thread never writes here. Tests that compare the list clear it first.
std::vector<std::string> g_events;

// Has no document to offer. Its use is the event it leaves whenever a catalog query reaches it,
// whether directly or through another stage.
class CFakeContext : public IFilterContext {
public:
    bool getDOMContentRoot(shared_ptr<IDOMNode>&) override { return false; }
    bool getDOMCatalog(shared_ptr<IDOMCatalog>&) override {
        g_events.push_back("catalog asked");
        return false;
    }
};

// Starts a job on its own thread that runs until it is aborted.
class CFakeProducer : public IProducerFilter {
public:
    ~CFakeProducer() override {
        // join returns only after the job was aborted, since the worker loops until then. The
        // joinable test covers a producer that was never started or refused its parameters, where
        // join would throw.
        if (m_worker.joinable()) m_worker.join();
    }
    bool initialise(const shared_ptr<ISession>&) override { return true; }
    shared_ptr<IFilterContext> getContext() override { return m_context; }
    shared_ptr<IJob> start(const shared_ptr<IRCObject>& parameters) override {
        g_events.push_back(parameters ? "start" : "start without parameters");
        // Refuses before the context, the job or the thread exists, so nothing has to be undone.
        if (!parameters) return {};
        m_context = makeObject<CFakeContext>();
        m_job = makeObject<CKPLJob>();
        // The thread captures this local copy and thus holds its own reference to the job, without
        // going through the producer.
        shared_ptr<CKPLJob> job = m_job;
        m_worker = std::thread([job] {
            while (!job->isAborted()) std::this_thread::yield();
            // A job ended with 99 shows that the worker itself saw the abort.
            job->fail(99);
        });
        return m_job;
    }
    shared_ptr<CKPLJob> m_job;

private:
    shared_ptr<IFilterContext> m_context;
    std::thread m_worker;
};

class CRecorder : public IFilterImplementation {
public:
    CRecorder(std::string name, bool accept, bool* deleted) : m_name(std::move(name)), m_accept(accept), m_deleted(deleted) {}
    ~CRecorder() override { *m_deleted = true; }
    bool connect(IGenericFilter*, IFilterContext* upstream) override {
        shared_ptr<IDOMCatalog> catalog;  // asked so that the pass-through is seen; no DOM here
        upstream->getDOMCatalog(catalog);
        g_events.push_back("connect " + m_name);
        return m_accept;
    }
    bool acceptsInput() const override { return true; }
    bool producesOutput() const override { return true; }
    int32_t getStageKind() const override { return 2; }
    std::string_view getName(std::string_view proposed) const override { return proposed; }
    uint32_t getFlags() const override { return 0; }
    CClassID getClassID() const override { return CClassID(1, 2, 3, 4); }

private:
    std::string m_name;
    bool m_accept;
    bool* m_deleted;
};

// Members are initialised in the order of declaration, and the session and the pipeline are both
// made from the factory, so the factory has to stay first.
struct Pipeline {
    shared_ptr<IKPLClassFactory> factory = createClassFactory();
    shared_ptr<ISession> session = createSession(factory.get());
    shared_ptr<IFilterPipeline> pipeline = createInstance<IFilterPipeline>(factory.get(), kFilterPipelineClassID);
    shared_ptr<IGenericFilter> stage(const std::string& name, bool accept, bool* deleted) {
        auto g = createInstance<IGenericFilter>(factory.get(), kGenericFilterClassID);
        EXPECT_TRUE(g && g->initialise(session));
        // Ownership of the raw pointer passes to the generic filter, which deletes it when it is
        // replaced or when the filter itself goes.
        g->setImplementation(new CRecorder(name, accept, deleted));
        return g;
    }
};

}  // namespace

TEST(FilterPipeline, RunStartsTheProducerThenConnectsEachStageToTheOneBefore) {
    g_events.clear();
    Pipeline p;
    ASSERT_TRUE(p.pipeline);
    p.pipeline->setSession(p.session);
    auto producer = makeObject<CFakeProducer>();
    bool firstDeleted = false, secondDeleted = false;
    ASSERT_TRUE(p.pipeline->appendFilter(producer));
    ASSERT_TRUE(p.pipeline->appendFilter(p.stage("first", true, &firstDeleted)));
    ASSERT_TRUE(p.pipeline->appendFilter(p.stage("second", true, &secondDeleted)));
    EXPECT_FALSE(p.pipeline->appendFilter(nullptr));
    // The fake producer only tests its parameters for null, so any counted object will do.
    shared_ptr<IRCObject> parameters = makeObject<CFakeContext>();
    shared_ptr<IJob> job = p.pipeline->run(parameters, nullptr);
    ASSERT_TRUE(job);
    // The pipeline returns the producer's own job, not a wrapper, so aborting it reaches the
    // worker directly.
    EXPECT_EQ(job.get(), static_cast<IJob*>(producer->m_job.get()));
    // The second stage reads the producer's context through the first one.
    EXPECT_EQ(g_events, (std::vector<std::string>{"start", "catalog asked", "connect first", "catalog asked", "connect second"}));
    EXPECT_EQ(job->wait(0), IJob::kRunning);
    EXPECT_FALSE(p.pipeline->run(parameters, nullptr));  // once only
    // Must come before the producer is released below, whose destructor joins the worker thread.
    job->abort();
    while (job->wait(100) == IJob::kRunning) {
    }
    p.pipeline.reset();
    producer.reset();
    EXPECT_TRUE(firstDeleted && secondDeleted);  // the stages own their implementations
}

TEST(FilterPipeline, RunRefusals) {
    {
        g_events.clear();
        Pipeline p;  // nothing appended
        EXPECT_FALSE(p.pipeline->run(makeObject<CFakeContext>(), nullptr));
    }
    {
        Pipeline p;  // a first stage that is no producer
        bool deleted = false;
        p.pipeline->appendFilter(p.stage("only", true, &deleted));
        EXPECT_FALSE(p.pipeline->run(makeObject<CFakeContext>(), nullptr));
    }
    {
        g_events.clear();
        Pipeline p;  // the producer refuses the missing parameters
        p.pipeline->appendFilter(makeObject<CFakeProducer>());
        EXPECT_FALSE(p.pipeline->run(nullptr, nullptr));
        EXPECT_EQ(g_events, (std::vector<std::string>{"start without parameters"}));
    }
    {
        g_events.clear();
        Pipeline p;  // a stage refusing its connection stops the producer's job before the run returns
        auto producer = makeObject<CFakeProducer>();
        bool deleted = false;
        p.pipeline->appendFilter(producer);
        p.pipeline->appendFilter(p.stage("refuses", false, &deleted));
        EXPECT_FALSE(p.pipeline->run(makeObject<CFakeContext>(), nullptr));
        ASSERT_TRUE(producer->m_job);
        // Checked without waiting: run has not merely asked for the abort but has let the worker
        // finish. The code 99 below comes from that worker.
        EXPECT_TRUE(producer->m_job->hasEnded());
        EXPECT_EQ(producer->m_job->getErrorCode(), 99);
    }
}

TEST(FilterPipeline, GenericStageWithoutImplementationOrUpstreamRefusesToConnect) {
    Pipeline p;
    auto g = createInstance<IGenericFilter>(p.factory.get(), kGenericFilterClassID);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->initialise(nullptr));
    shared_ptr<IFilterContext> context = makeObject<CFakeContext>();
    // The context is valid here, so the refusal is due to the missing implementation alone.
    EXPECT_FALSE(g->connect(context.get()));
    EXPECT_FALSE(g->getContext());
    bool deleted = false;
    g->setImplementation(new CRecorder("x", true, &deleted));
    // Now the implementation is there and the context is missing. The filter has to refuse by
    // itself, because CRecorder::connect uses its upstream pointer without a test.
    EXPECT_FALSE(g->connect(nullptr));
    g->setImplementation(nullptr);
    EXPECT_TRUE(deleted);  // replacing deletes the old implementation
}
