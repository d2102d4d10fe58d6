// The decompression pool: lending, giving back, blocking while every
// instance is lent, and replacing an instance that recorded an error.
#include <atomic>
#include <thread>

#include "roottest.h"
#include "tulninstanceimpl.h"
#include "tulnpool.h"

namespace TulnOrvo::test {
namespace {

// Drives the pool through its wrappers: acquire hands out a CPooledTuln, getInstance on that
// yields the interpreter, and dropping the wrapper gives the interpreter back. The fixture runs
// its own pool, limited to two instances, on a session made by the root, so that two wrappers are
// enough to exhaust it. The tests then read the instance, idle and waiter counts to see what each
// step changed.
class PoolTest : public RootTest {
protected:
    PoolTest() { pool->init(impl()->createSession(), 2); }
    KPL::shared_ptr<CTulnPool> pool = KPL::makeObject<CTulnPool>();
};

TEST_F(PoolTest, InstancesAreMadeOnDemandAndLentAgain) {
    EXPECT_EQ(pool->getInstanceCount(), 0u);
    KPL::shared_ptr<CPooledTuln> a = pool->acquire();
    KPL::shared_ptr<KPL::ITulnInstance> first = a->getInstance();
    EXPECT_EQ(pool->getInstanceCount(), 1u);
    // Lent instances are in their decompression job.
    EXPECT_EQ(dynamic_cast<KPL::CTulnInstance*>(first.get())->getJobState(), KPL::CTulnInstance::eDecompress);
    a.reset();
    EXPECT_EQ(pool->getIdleCount(), 1u);
    KPL::shared_ptr<CPooledTuln> b = pool->acquire();
    // The reference in first keeps the object alive, so its address cannot have been reused and
    // equal pointers prove it is the same instance.
    EXPECT_EQ(b->getInstance().get(), first.get());
    EXPECT_EQ(pool->getInstanceCount(), 1u);
}

TEST_F(PoolTest, AnInstanceThatRecordedAnErrorIsReplaced) {
    KPL::shared_ptr<CPooledTuln> a = pool->acquire();
    KPL::shared_ptr<KPL::ITulnInstance> broken = a->getInstance();
    auto* c = dynamic_cast<KPL::CTulnInstance*>(broken.get());
    EXPECT_EQ(errorCodeOf([&] { c->sendPostScript("nosuchoperator\n"); }), KPL::KPL_ERR_INTERNAL_RIP);
    EXPECT_NE(broken->getErrorCode(), 0u);
    // The wrapper stays the same; asking it again is what swaps the instance. Since broken still
    // holds the old object, the two addresses must differ.
    KPL::shared_ptr<KPL::ITulnInstance> fresh = a->getInstance();
    EXPECT_NE(fresh.get(), broken.get());
    EXPECT_EQ(fresh->getErrorCode(), 0u);
    EXPECT_EQ(pool->getInstanceCount(), 1u);  // in the old one's place
    a.reset();
    EXPECT_EQ(pool->acquire()->getInstance().get(), fresh.get());
}

TEST_F(PoolTest, AcquireWaitsWhileEveryInstanceIsLent) {
    KPL::shared_ptr<CPooledTuln> a = pool->acquire(), b = pool->acquire();
    a->getInstance();
    std::atomic<bool> got{false};
    // A plain pointer is enough here: it is read only after join, which orders the waiter's write
    // before the read.
    KPL::ITulnInstance* lent = nullptr;
    std::thread waiter([&] {
        KPL::shared_ptr<CPooledTuln> c = pool->acquire();
        lent = c->getInstance().get();
        got = true;
    });
    while (pool->getWaiterCount() == 0) std::this_thread::yield();
    // The waiter is counted by now and neither wrapper has been dropped, so it cannot have got
    // through.
    EXPECT_FALSE(got.load());
    KPL::ITulnInstance* given = a->getInstance().get();
    a.reset();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(lent, given);
    EXPECT_EQ(pool->getInstanceCount(), 2u);
}

TEST_F(PoolTest, StatesAndArguments) {
    KPL::shared_ptr<CTulnPool> fresh = KPL::makeObject<CTulnPool>();
    EXPECT_EQ(errorCodeOf([&] { fresh->acquire(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { fresh->init(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { fresh->init(impl()->createSession(), 0); }), KPL::KPL_ERR_UNDEFINED);
    // Succeeds after two refused calls, so a failed init leaves the pool open to another try.
    fresh->init(impl()->createSession());
    EXPECT_EQ(fresh->getMaxInstances(), uint32_t(kplGetProcessorCount()));
    EXPECT_EQ(errorCodeOf([&] { fresh->init(impl()->createSession()); }), KPL::KPL_ERR_UNDEFINED);
    // A wrapper outliving a reset pool keeps its instance to itself.
    KPL::shared_ptr<CPooledTuln> held = pool->acquire();
    pool->reset();
    held.reset();
    EXPECT_EQ(pool->getIdleCount(), 0u);
    EXPECT_EQ(errorCodeOf([&] { pool->acquire(); }), KPL::KPL_ERR_UNDEFINED);
    // The root's own pool is bound to the root's session.
    EXPECT_EQ(impl()->getTulnPool().getMaxInstances(), uint32_t(kplGetProcessorCount()));
}

TEST_F(PoolTest, AWrapperMayOutliveTheRoot) {
    KPL::shared_ptr<CPooledTuln> lent = impl()->getTulnPool().acquire();
    KPL::shared_ptr<KPL::ITulnInstance> instance = lent->getInstance();
    pool.reset();
    root.reset();
    lent.reset();  // gives back to a pool that was reset with its root
    // The local pointer is the one reference left, so neither the wrapper nor the pool still holds
    // the instance.
    EXPECT_EQ(instance->getRefCount(), 1);
}

}  // namespace
}  // namespace TulnOrvo::test
