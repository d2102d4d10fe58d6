/*
 * Checks the session with its directories and temporary store, then two factory features, the
 * job's end states and the message handlers. A session makes its store on the first request
 * through a maker function and keeps it until changed settings drop it; counting makers show which
 * one ran and how often. The store maker and the warning callback are process-wide, so the tests
 * that replace them put them back or clear them at the end. In the message tests a handler creates
 * a message from a record, and subscribers write their answers into that same object while it is
 * being posted.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "csession.h"
#include "kplerror.h"
#include "kpljob.h"
#include "kplmessage.h"
#include "kplobject.h"
#include "kplsession.h"
#include "kpltempstore.h"

using namespace KPL;

namespace {

// A fake store: the session only makes, keeps and drops it.
class CStore : public IKPLTempStore {
public:
    shared_ptr<IKPLTempStoreObject> createTempObject() override { return shared_ptr<IKPLTempStoreObject>(); }
    void createTempStreams(shared_ptr<IRAInputStream>&, shared_ptr<IOutputStream>&) override {}
    shared_ptr<IRAInputStream> makeRandomAccessCopy(const shared_ptr<IInputStream>&) override {
        return shared_ptr<IRAInputStream>();
    }
};

// Tells a kept store from a newly made one: it grows only when the session really asks the maker.
int g_made = 0;
shared_ptr<IKPLTempStore> makeStore(ISession*, const CTempStoreSettings&) {
    ++g_made;
    return makeObject<CStore>();
}

// A factory that forwards creation to another, as the SDK root object does.
IKPLClassFactory* g_seenFactory = nullptr;
class CThing : public IKPLObject {
public:
    CClassID getClassID() const override { return CClassID(1, 2, 3, 4); }
    // Accepts no record, so the tests create it with a null one.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
};
// Notes which factory it was handed, which need not be the one it is registered with.
shared_ptr<IKPLObject> createThing(const CClassParams*, IKPLClassFactory* f) {
    g_seenFactory = f;
    return makeObject<CThing>();
}

}  // namespace

TEST(Session, MadeByTheFactoryUnderItsClassID) {
    auto factory = createClassFactory();
    EXPECT_EQ(CSession::classID(), CClassID(0xBE1D3CA8, 0x6C6E46EE, 0xA9FF2D08, 0x0C883055));
    shared_ptr<IKPLObject> o;
    ASSERT_TRUE(factory->createInstance(o, CSession::classID(), nullptr));
    auto session = objectCast<CSession>(o);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->getClassFactory(), factory.get());
    EXPECT_EQ(session->getClassID(), CSession::classID());
    EXPECT_EQ(session->getSessionClassID(), CSession::classID());
    auto plain = createSession(nullptr);
    EXPECT_EQ(plain->getClassFactory(), nullptr);
    // The cast succeeds, so createSession makes a CSession even without a factory.
    EXPECT_TRUE(objectCast<CSession>(plain));
}

TEST(Session, DirectoriesAndHandlers) {
    auto s = createSession(nullptr);
    KPLSysString dir;
    EXPECT_FALSE(s->getTempDirectory(dir));
    EXPECT_FALSE(s->setTempDirectory(""));
    EXPECT_TRUE(s->setTempDirectory("/tmp/x"));
    EXPECT_TRUE(s->getTempDirectory(dir));
    EXPECT_EQ(dir, "/tmp/x");
    // The temporary directory set above does not stand in for the cache directory, which still
    // counts as unset.
    EXPECT_FALSE(s->getCacheDirectory(dir));
    EXPECT_TRUE(s->setCacheDirectory("/c"));
    EXPECT_TRUE(s->getCacheDirectory(dir));
    EXPECT_EQ(dir, "/c");
    auto lite = s->getLiteMessageHandler();
    EXPECT_EQ(lite.get(), s->getLiteMessageHandler().get());  // made once, kept
    EXPECT_EQ(s->getMessageHandler().get(), s->getMessageHandler().get());
}

TEST(Session, TempStoreSettingsAndStore) {
    auto s = createSession(nullptr);
    CTempStoreSettings d = s->getTempStoreSettings();
    // The defaults are 250 MiB in memory and 10 GiB on disk. The ull suffix matters: 10 << 30 does
    // not fit a 32-bit int.
    EXPECT_EQ(d.memoryLimit, 250ull << 20);
    EXPECT_EQ(d.diskLimit, 10ull << 30);
    EXPECT_EQ(d.blockSize, 4096u);

    KPLTempStoreMaker old = getTempStoreMaker();
    // With no factory, no maker of its own and no process-wide maker, the session has no way to
    // get a store and throws 99.
    setTempStoreMaker(nullptr);
    try {
        s->getTempStore();
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 99);
    }
    setTempStoreMaker(&makeStore);
    g_made = 0;
    auto store = s->getTempStore();
    EXPECT_EQ(s->getTempStore().get(), store.get());
    EXPECT_EQ(g_made, 1);
    // A zero argument leaves its setting as it is.
    s->setTempStoreSettings(0, 0, 0);  // nothing changes: the store stays
    EXPECT_EQ(s->getTempStore().get(), store.get());
    s->setTempStoreSettings(10000, 0, 1000);  // rounded down to whole blocks; the store is dropped
    CTempStoreSettings t = s->getTempStoreSettings();
    EXPECT_EQ(t.memoryLimit, 10000u);
    // The zero kept the old disk limit, which is then cut to blocks of 1000: 10737418240 becomes
    // 10737418000. The memory limit of 10000 is already ten whole blocks.
    EXPECT_EQ(t.diskLimit, (10ull << 30) / 1000 * 1000);
    EXPECT_EQ(t.blockSize, 1000u);
    // The local pointer still holds the old store, so the new one cannot have the same address by
    // chance.
    EXPECT_NE(s->getTempStore().get(), store.get());
    EXPECT_EQ(g_made, 2);
    try {
        // A null store is refused with code 16; it is not a way to drop the current one.
        s->setTempStore(shared_ptr<IKPLTempStore>());
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 16);
    }
    setTempStoreMaker(old);
}

namespace {
// A copy of what the maker was given, to show that the session passes on its own settings and not
// the defaults.
CTempStoreSettings g_seenSettings;
int g_otherMade = 0;
shared_ptr<IKPLTempStore> makeOtherStore(ISession*, const CTempStoreSettings& settings) {
    ++g_otherMade;
    g_seenSettings = settings;
    return makeObject<CStore>();
}
}  // namespace

TEST(Session, ASessionGivenAMakerAndSettingsUsesThem) {
    KPLTempStoreMaker installed = getTempStoreMaker();
    setTempStoreMaker(&makeStore);  // the process-wide fallback is not asked
    g_made = g_otherMade = 0;
    CTempStoreSettings settings;
    settings.memoryLimit = 1 << 20;
    settings.diskLimit = 1 << 24;
    settings.blockSize = 1 << 16;
    // The null factory leaves the session's own maker and the process-wide one as candidates, and
    // the counters show that its own comes first.
    shared_ptr<CSession> s = makeObject<CSession>(nullptr, &makeOtherStore, settings);
    shared_ptr<IKPLTempStore> store = s->getTempStore();
    EXPECT_TRUE(store);
    EXPECT_EQ(g_otherMade, 1);
    EXPECT_EQ(g_made, 0);
    EXPECT_EQ(g_seenSettings.memoryLimit, 1u << 20);
    EXPECT_EQ(g_seenSettings.diskLimit, 1u << 24);
    EXPECT_EQ(g_seenSettings.blockSize, 1u << 16);
    // Without a maker of its own and without a factory: the fallback.
    s->setTempStoreMaker(nullptr);
    EXPECT_EQ(s->getTempStore(), store) << "the store is kept";
    // The block size changes from 65536 to 4096, which drops the store. The next request then has
    // to use the fallback, and g_made goes from 0 to 1.
    s->setTempStoreSettings(0, 0, 4096);
    EXPECT_TRUE(s->getTempStore());
    EXPECT_EQ(g_made, 1);
    setTempStoreMaker(installed);
}

TEST(ClassFactory, CreateWithAnotherFactory) {
    auto inner = createClassFactory();
    auto outer = createClassFactory();
    inner->registerClass(CClassID(1, 2, 3, 4), &createThing);
    shared_ptr<IKPLObject> o;
    // The class is looked up in inner, but the creator is handed outer, so whatever it creates in
    // turn would go through outer. Without the fourth argument inner passes itself.
    ASSERT_TRUE(inner->createInstance(o, CClassID(1, 2, 3, 4), nullptr, outer.get()));
    EXPECT_EQ(g_seenFactory, outer.get());
    ASSERT_TRUE(inner->createInstance(o, CClassID(1, 2, 3, 4), nullptr));
    EXPECT_EQ(g_seenFactory, inner.get());
}

TEST(ClassFactory, NamesWithoutReplacement) {
    auto f = createClassFactory();
    EXPECT_TRUE(f->registerClassName("Thing", CClassID(1, 2, 3, 4), false));
    // With replacement off a taken name is refused and keeps its first identifier, as the lookup
    // below confirms.
    EXPECT_FALSE(f->registerClassName("Thing", CClassID(5, 6, 7, 8), false));
    CClassID id;
    EXPECT_TRUE(f->getClassIDFromName("Thing", id));
    EXPECT_EQ(id, CClassID(1, 2, 3, 4));
    EXPECT_TRUE(f->registerClassName("Thing", CClassID(5, 6, 7, 8), true));
    EXPECT_TRUE(f->getClassIDFromName("Thing", id));
    EXPECT_EQ(id, CClassID(5, 6, 7, 8));
}

TEST(Job, WaitCodesAndRethrow) {
    auto job = makeObject<CKPLJob>();
    EXPECT_EQ(job->wait(0), IJob::kRunning);
    // The literal 1 here and the 0 for the finished job below pin the numbers behind the running
    // and ended states.
    EXPECT_EQ(job->wait(1), 1);
    EXPECT_EQ(job->getErrorCode(), 0);
    job->rethrowError();  // nothing yet
    EXPECT_FALSE(job->isAborted());
    job->abort();
    EXPECT_TRUE(job->isAborted());
    // The lambda copies the pointer, so the thread holds its own reference. The error object lives
    // on the worker's stack and is gone after the join, so the job must keep what rethrowError
    // throws later.
    std::thread worker([job] {
        CKPLError e(15, "test\\job", 1);
        job->fail(e);
    });
    EXPECT_EQ(job->wait(60000), IJob::kEnded);
    worker.join();
    EXPECT_EQ(job->getErrorCode(), 15);
    try {
        job->rethrowError();
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 15);
        EXPECT_STREQ(e.getPlace(), "test\\job");
    }
    job->finish();  // only the first end counts
    EXPECT_EQ(job->getErrorCode(), 15);

    auto ok = makeObject<CKPLJob>();
    ok->finish();
    EXPECT_EQ(ok->wait(0), 0);
    EXPECT_EQ(ok->getErrorCode(), 0);
    ok->rethrowError();
    auto bare = makeObject<CKPLJob>();
    // Code 0 would read as success, so a failure reported with 0 is stored as 2.
    bare->fail(0);
    EXPECT_EQ(bare->getErrorCode(), 2);
}

namespace {
std::vector<std::string> g_delivered;
// Expects the subscription's user pointer to be a C string and records, for instance, A:1005.
void onMessageA(void* user, CMessage& m) {
    g_delivered.push_back(std::string(static_cast<const char*>(user)) + ":" + std::to_string(m.getType()));
}
// Writes its answer into the message itself, where the poster reads it once postMessage has
// returned.
void onMessageB(void*, CMessage& m) {
    auto* get = dynamic_cast<CVDXGetMessage*>(&m);
    ASSERT_NE(get, nullptr);
    get->answer(CVDXGetMessage::kAnswered);
    get->domIds.push_back(42);
    g_delivered.push_back("B");
}
std::vector<std::string> g_messageWarnings;
int recordMessageWarning(void*, const char* function, const char* message) {
    g_messageWarnings.push_back(std::string(function) + "|" + message);
    return 0;
}
}  // namespace

namespace {
// A message type that a later subsystem adds without touching the handler.
class CPingMessage : public CMessage {
public:
    static constexpr uint32_t kType = 4242;
    CPingMessage() : CMessage(kType) {}
    int pings = 0;
};
shared_ptr<IKPLObject> createPing(const CClassParams*, IKPLClassFactory*) { return makeObject<CPingMessage>(); }
}  // namespace

TEST(Messages, MadeByClassIdentifierThroughTheFactory) {
    auto f = createClassFactory();
    f->registerClass(messageClassID(CPingMessage::kType), &createPing);
    shared_ptr<ISession> s = createSession(f.get());
    CMessageClassParams record;
    // The same checks run on both handlers. The explicit conversion gives the two list elements
    // one common type.
    for (shared_ptr<ILiteMessageHandler> h :
         {s->getLiteMessageHandler(), shared_ptr<ILiteMessageHandler>(s->getMessageHandler())}) {
        shared_ptr<CMessage> ping = h->createMessage(CPingMessage::kType, &record);
        ASSERT_TRUE(dynamic_cast<CPingMessage*>(ping.get()));
        EXPECT_TRUE(ping->isInitialised());
        EXPECT_EQ(ping->getClassID(), messageClassID(CPingMessage::kType));
        // The foundation's own type comes from the factory too; an unknown one is a plain message.
        CVDXGetMessageClassParams get;
        // The temporary pointer lives until the end of the full expression, so the cast looks at a
        // message that still exists.
        EXPECT_TRUE(dynamic_cast<CVDXGetMessage*>(h->createMessage(CVDXGetMessage::kType, &get).get()));
        shared_ptr<CMessage> plain = h->createMessage(77, &record);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->getType(), 77u);
        EXPECT_FALSE(dynamic_cast<CPingMessage*>(plain.get()));
    }
    // A class under a message identifier that is no message gives nothing.
    f->registerClass(messageClassID(99), [](const CClassParams*, IKPLClassFactory*) -> shared_ptr<IKPLObject> {
        return makeObject<CSession>(nullptr);
    });
    // Type 77 had no class and gave a plain message. Here a class is found but its object is no
    // message, so the result is empty instead.
    EXPECT_FALSE(s->getLiteMessageHandler()->createMessage(99, &record));
}

TEST(Messages, CreateSubscribeAndPost) {
    auto handler = createLiteMessageHandler();
    CVDXGetMessageClassParams record;
    record.documentIndex = 1;
    record.pageIndex = 7;
    record.flag = 1;
    record.requestKind = 2;
    shared_ptr<CMessage> m = handler->createMessage(CVDXGetMessage::kType, &record);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isInitialised());
    // The fourth word is the message type itself, the 1005 used in the subscriptions below.
    EXPECT_EQ(m->getClassID(), CClassID(0x75f3370a, 0xb3e14251, 0xaa7efe94, 1005));
    auto* get = dynamic_cast<CVDXGetMessage*>(m.get());
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->request.pageIndex, 7u);
    EXPECT_EQ(get->request.requestKind, 2u);
    EXPECT_EQ(get->getStatus(), uint32_t(CVDXGetMessage::kUnanswered));
    CMessageClassParams plainRecord;
    EXPECT_FALSE(handler->createMessage(CVDXGetMessage::kType, &plainRecord));  // a record of another kind

    static char a[] = "A";
    g_delivered.clear();
    handler->subscribe(1005, &onMessageA, a);
    handler->subscribe(1005, &onMessageB, nullptr);
    // A subscriber to another type, which must stay silent when the message of type 1005 is
    // posted.
    handler->subscribe(77, &onMessageA, a);
    handler->postMessage(m.get());
    EXPECT_EQ(g_delivered, (std::vector<std::string>{"A:1005", "B"}));  // in subscription order, by type
    EXPECT_EQ(get->getStatus(), uint32_t(CVDXGetMessage::kAnswered));
    EXPECT_EQ(get->domIds.size(), 1u);
    // Takes the same type, function and user pointer as the subscription; the other subscriber of
    // that type stays.
    handler->unsubscribe(1005, &onMessageA, a);
    g_delivered.clear();
    handler->postMessage(m.get());
    EXPECT_EQ(g_delivered, (std::vector<std::string>{"B"}));

    setWarningCallback(&recordMessageWarning, nullptr);
    g_delivered.clear();
    handler->postMessage(nullptr);
    // Creation without a record succeeds, unlike creation with a wrong one, but posting such a
    // message delivers nothing and only warns.
    auto raw = handler->createMessage(1005, nullptr);  // made without a record: not initialised
    handler->postMessage(raw.get());
    setWarningCallback(nullptr, nullptr);
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(g_messageWarnings,
              (std::vector<std::string>{"KPL::CLiteMessageHandler::postMessage|clitemessagehandler: NULL message given",
                                        "KPL::CLiteMessageHandler::postMessage|clitemessagehandler: message not initialised"}));
}
