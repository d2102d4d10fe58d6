/*
 * Registers creators under class identifiers and checks what the factory then makes: fresh
 * instances, clones, shared instances and name lookups. Creators are plain functions without state
 * of their own, so they report and receive things through globals such as g_created, g_factory and
 * g_deepest. A test whose creator calls back into the factory sets g_factory before the first
 * request and clears it at its end. Several tests run threads against one factory, to see that a
 * shared instance is made once and that registration may overlap creation. The last two cover the
 * text form of class identifiers and the uniqueness of generated numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kplclassfactory.h"
#include "kplerror.h"
#include "kplobject.h"
#include "threadpool.h"

using namespace KPL;

namespace {

// The two identifiers differ in the lowest bit of the last word alone, so a lookup that ignored
// that word would find the widget under kOtherID as well.
const CClassID kWidgetID(0x11111111, 0x22222222, 0x33333333, 0x44444444);
const CClassID kOtherID(0x11111111, 0x22222222, 0x33333333, 0x44444445);

class CWidgetData : public CClassParams {
public:
    int size = 0;
};
// Passes as a creation record by type, but the dynamic_cast in CWidget::init fails on it.
class COtherData : public CClassParams {};

// Counts constructor runs and is never reset, so a test compares it with a reading taken
// beforehand. It is atomic because widgets are constructed on several threads.
std::atomic<int> g_created{0};

class IWidget : public IKPLObject {
public:
    virtual int getSize() const = 0;
};

class CWidget : public IWidget {
public:
    CWidget() { ++g_created; }
    CClassID getClassID() const override { return kWidgetID; }
    // Refuses a record of another class or a negative size before touching m_size, so a refused
    // widget still reads -1.
    bool init(const CClassParams& record) override {
        auto* d = dynamic_cast<const CWidgetData*>(&record);
        if (!d || d->size < 0) return false;
        m_size = d->size;
        return true;
    }
    // Goes back through the given factory, so the copy comes from whatever creator is registered
    // there under kWidgetID. A factory that lacks the class makes the clone fail.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CWidgetData d;
        d.size = m_size;
        return factory->createInstance(out, kWidgetID, &d);
    }
    int getSize() const override { return m_size; }

private:
    // init refuses negative sizes, so -1 can only mean that no record was ever accepted.
    int m_size = -1;
};

shared_ptr<IKPLObject> createWidget(const CClassParams*, IKPLClassFactory*) { return makeObject<CWidget>(); }
// Initialises its widget itself, so the size tells which creator ran: 1000 here, -1 from
// createWidget when no record is given.
shared_ptr<IKPLObject> createBigWidget(const CClassParams*, IKPLClassFactory*) {
    auto w = makeObject<CWidget>();
    CWidgetData d;
    d.size = 1000;
    w->init(d);
    return w;
}
// The sleep keeps the first creation unfinished long enough for other threads to ask for the same
// shared instance meanwhile.
shared_ptr<IKPLObject> createSlowWidget(const CClassParams*, IKPLClassFactory*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return makeObject<CWidget>();
}

}  // namespace

TEST(ClassFactory, CreateInitRefuseAndUnknown) {
    auto f = createClassFactory();
    f->registerClass(kWidgetID, &createWidget);

    CWidgetData d;
    d.size = 5;
    auto w = createInstance<IWidget>(f.get(), kWidgetID, &d);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->getSize(), 5);
    // The caller holds the sole reference: neither the creator nor the factory keeps one to an
    // ordinary instance.
    EXPECT_EQ(w->getRefCount(), 1);

    d.size = -1;  // refused value
    EXPECT_FALSE(createInstance<IWidget>(f.get(), kWidgetID, &d));
    COtherData other;  // record of another class
    EXPECT_FALSE(createInstance<IWidget>(f.get(), kWidgetID, &other));
    EXPECT_FALSE(createInstance<IWidget>(f.get(), kOtherID, nullptr));

    // Without a record init is not run, and the object is handed out uninitialised instead of
    // being refused.
    auto uninit = createInstance<IWidget>(f.get(), kWidgetID, nullptr);
    ASSERT_TRUE(uninit);
    EXPECT_EQ(uninit->getSize(), -1);
}

TEST(ClassFactory, ReplacementAndNames) {
    auto f = createClassFactory();
    f->registerClass(kWidgetID, &createWidget);
    // The later registration under the same identifier wins, which the size of 1000 below proves.
    f->registerClass(kWidgetID, &createBigWidget);
    auto w = createInstance<IWidget>(f.get(), kWidgetID);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->getSize(), 1000);

    f->registerClassName("Widget", kWidgetID);
    CClassID id;
    EXPECT_TRUE(f->getClassIDFromName("Widget", id));
    EXPECT_EQ(id, kWidgetID);
    EXPECT_FALSE(f->getClassIDFromName("Gadget", id));
}

TEST(ClassFactory, CloneAsAndErrorOnFailure) {
    auto f = createClassFactory();
    f->registerClass(kWidgetID, &createWidget);
    CWidgetData d;
    d.size = 9;
    auto w = createInstance<IWidget>(f.get(), kWidgetID, &d);
    auto copy = cloneAs<IWidget>(w, f.get());
    EXPECT_NE(copy.get(), w.get());
    EXPECT_EQ(copy->getSize(), 9);

    auto empty = createClassFactory();  // the clone cannot be made there
    try {
        cloneAs<IWidget>(w, empty.get());
        FAIL();
    } catch (const IKPLError& e) {
        // clone merely returns false here; cloneAs turns that into an exception with code 2.
        EXPECT_EQ(e.getErrorCode(), 2);
    }
}

TEST(ClassFactory, OneSharedInstanceUnderConcurrentFirstRequests) {
    auto f = createClassFactory();
    f->registerClass(kWidgetID, &createSlowWidget);
    f->registerSharedClass(kWidgetID);
    int before = g_created;

    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed. The raw pointers are compared later but never dereferenced.
    std::vector<IKPLObject*> seen(16, nullptr);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            shared_ptr<IKPLObject> o;
            ASSERT_TRUE(f->getSharedInstance(o, kWidgetID));
            seen[size_t(i)] = o.get();
        });
    for (auto& t : threads) t.join();
    // A difference of 1 shows that the other requests waited for the creation under way instead of
    // starting their own.
    EXPECT_EQ(g_created - before, 1);
    for (IKPLObject* p : seen) EXPECT_EQ(p, seen[0]);

    shared_ptr<IKPLObject> none;
    // This identifier was never registered, so the request returns false and leaves the pointer
    // empty.
    EXPECT_FALSE(f->getSharedInstance(none, kOtherID));
    EXPECT_FALSE(none);
}

namespace {

const CClassID kOuterID(0x0fac7001, 1, 2, 3);
const CClassID kInnerID(0x0fac7001, 1, 2, 4);

// The factory the creators below use (they are plain functions).
IKPLClassFactory* g_factory = nullptr;

// Makes kOuterID only once a pool thread has fetched the shared kInnerID; gives
// up (and makes nothing) when that takes longer than a generous wait.
shared_ptr<IKPLObject> createOuterThroughThePool(const CClassParams*, IKPLClassFactory*) {
    // Carries the result of the fetch from the pool thread back to the waiting creator; run sets
    // the promise exactly once.
    struct Fetch : ITPWorkItem {
        std::promise<bool> done;
        void run() override {
            shared_ptr<IKPLObject> inner;
            done.set_value(g_factory->getSharedInstance(inner, kInnerID));
        }
    };
    shared_ptr<Fetch> item = makeObject<Fetch>();
    std::future<bool> got = item->done.get_future();
    getThreadPool()->queueWorkItem(item, false);
    // If the factory held one lock during every shared creation, the pool thread would wait for
    // this creator and this creator for the pool thread. The time limit turns such a deadlock into
    // an empty result and a failed test. get is reached only when the future is ready, so it
    // cannot block.
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready || !got.get())
        return shared_ptr<IKPLObject>();
    return makeObject<CWidget>();
}

// Asks for its own class again; counts how deep it went.
thread_local int t_depth = 0;
int g_deepest = 0;
// Stays 0 unless the nested request throws.
int g_reentryCode = 0;
shared_ptr<IKPLObject> createAskingForItself(const CClassParams*, IKPLClassFactory*) {
    ++t_depth;
    g_deepest = std::max(g_deepest, t_depth);
    // Bounds the recursion: a factory that let the nested request through would run the creator at
    // depths 1, 2, 3 and 4 and then stop, leaving g_deepest at 4 instead of overflowing the stack.
    if (t_depth < 4) {
        try {
            shared_ptr<IKPLObject> self;
            g_factory->getSharedInstance(self, kOuterID);
        } catch (const IKPLError& e) {
            g_reentryCode = e.getErrorCode();
        }
    }
    --t_depth;
    return makeObject<CWidget>();
}

}  // namespace

TEST(ClassFactory, ASharedCreatorMayWaitForAnotherSharedInstanceMadeOnAPoolThread) {
    // The pool must exist before the first request, because the outer creator queues its work item
    // there.
    createProcessThreadPool();
    auto f = createClassFactory();
    g_factory = f.get();
    f->registerClass(kOuterID, &createOuterThroughThePool);
    f->registerClass(kInnerID, &createWidget);
    f->registerSharedClass(kOuterID);
    f->registerSharedClass(kInnerID);
    shared_ptr<IKPLObject> outer, inner;
    EXPECT_TRUE(f->getSharedInstance(outer, kOuterID));
    EXPECT_TRUE(f->getSharedInstance(inner, kInnerID));
    shared_ptr<IKPLObject> again;
    ASSERT_TRUE(f->getSharedInstance(again, kOuterID));
    EXPECT_EQ(again.get(), outer.get());
    g_factory = nullptr;
}

TEST(ClassFactory, ACreatorAskingForItsOwnSharedInstanceIsRefused) {
    auto f = createClassFactory();
    g_factory = f.get();
    g_deepest = 0;
    g_reentryCode = 0;
    f->registerClass(kOuterID, &createAskingForItself);
    f->registerSharedClass(kOuterID);
    shared_ptr<IKPLObject> o;
    EXPECT_TRUE(f->getSharedInstance(o, kOuterID));
    EXPECT_EQ(g_deepest, 1) << "the creator ran again inside itself";
    EXPECT_EQ(g_reentryCode, KPL_ERR_GENERAL);
    // Made once; later requests get it without running the creator.
    shared_ptr<IKPLObject> again;
    ASSERT_TRUE(f->getSharedInstance(again, kOuterID));
    EXPECT_EQ(again.get(), o.get());
    EXPECT_EQ(g_deepest, 1);
    g_factory = nullptr;
}

TEST(ClassFactory, AFailedSharedCreationIsTriedAgainLater) {
    // A static needs no capture, and only a lambda without captures converts to a plain function
    // pointer. It keeps its value between repeated runs in one process, hence the reset.
    static std::atomic<int> calls{0};
    calls = 0;
    auto f = createClassFactory();
    f->registerClass(kOuterID, [](const CClassParams*, IKPLClassFactory*) -> shared_ptr<IKPLObject> {
        // The first call sees 0 and throws, the second sees 1 and makes the widget. The failure
        // must not be remembered as the shared result.
        if (calls++ == 0) throwKPLError(KPL_ERR_OUT_OF_MEMORY);
        return makeObject<CWidget>();
    });
    f->registerSharedClass(kOuterID);
    shared_ptr<IKPLObject> o;
    EXPECT_THROW(f->getSharedInstance(o, kOuterID), IKPLError);
    EXPECT_FALSE(o);
    EXPECT_TRUE(f->getSharedInstance(o, kOuterID));
    EXPECT_EQ(calls.load(), 2);
}

TEST(ClassFactory, RegistrationWhileOtherThreadsCreate) {
    auto f = createClassFactory();
    f->registerClass(kWidgetID, &createWidget);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> made{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                shared_ptr<IKPLObject> o;
                if (f->createInstance(o, kWidgetID, nullptr) && o) ++made;
                CClassID id;
                // No such name is ever registered, since the names below run from Widget0 to
                // Widget1999. The lookup is there to overlap with the insertions, and its result
                // is ignored.
                f->getClassIDFromName("Widget", id);
            }
        });
    // Registration starts only once the readers are creating, so the two overlap.
    while (made.load() < 4) std::this_thread::yield();
    for (uint32_t i = 0; i < 2000; ++i) {
        f->registerClass(CClassID(0x5eed, i, 0, 0), &createBigWidget);
        f->registerClassName("Widget" + std::to_string(i), CClassID(0x5eed, i, 0, 0));
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(made.load(), 0);
    // The last of the 2000 registrations; its size of 1000 comes from createBigWidget.
    auto w = createInstance<IWidget>(f.get(), CClassID(0x5eed, 1999, 0, 0));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->getSize(), 1000);
}

TEST(ClassFactory, CloneAsWithoutAFactoryRaises2WithoutAskingTheObject) {
    struct CCounting : CWidget {
        mutable int clones = 0;
        bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const override {
            ++clones;
            out = makeObject<CWidget>();
            return true;
        }
    };
    shared_ptr<CCounting> w = makeObject<CCounting>();
    try {
        cloneAs<IWidget>(w, nullptr);
        ADD_FAILURE() << "cloned without a factory";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_UNDEFINED);
    }
    // The missing factory is noticed before clone is called, even though this clone would have
    // succeeded without one.
    EXPECT_EQ(w->clones, 0);
    auto f = createClassFactory();
    EXPECT_TRUE(cloneAs<IWidget>(w, f.get()));
    EXPECT_EQ(w->clones, 1);
}

TEST(ClassFactory, ObjectCastConsumesSource) {
    auto f = createClassFactory();
    f->registerClass(kWidgetID, &createWidget);
    shared_ptr<IKPLObject> o;
    ASSERT_TRUE(f->createInstance(o, kWidgetID, nullptr));
    IKPLObject* raw = o.get();
    shared_ptr<IWidget> w = objectCast<IWidget>(std::move(o));
    EXPECT_FALSE(o);
    EXPECT_EQ(static_cast<IKPLObject*>(w.get()), raw);
    // Still 1: the cast took over the reference of the source instead of adding another.
    EXPECT_EQ(w->getRefCount(), 1);
}

TEST(ClassID, TextForm) {
    CClassID id(0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c);
    // Every word is written from its lowest byte up: 0x03020100 gives 00010203, and 0x07060504
    // gives 04050607, which the dashes split into 0405 and 0607.
    EXPECT_EQ(std::string(id.toString().c_str()), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(UniqueID, DistinctAcrossThreads) {
    std::vector<std::vector<uint64_t>> got(8);
    std::vector<std::thread> t;
    for (int i = 0; i < 8; ++i)
        t.emplace_back([&, i] {
            for (int k = 0; k < 1000; ++k) got[size_t(i)].push_back(generateUniqueID());
        });
    for (auto& x : t) x.join();
    std::vector<uint64_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    // Sorting puts equal numbers side by side for adjacent_find and the smallest in front, so one
    // look at the front rules out zero among all 8000.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_NE(all.front(), 0u);
}
