// The render pool: slots lent per user, a user's own slot lent back with its
// instance still in its render job, instances replaced after a change of user
// or an interpreter error, tokens purged, and every slot back after a
// failed render.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kplerror.h"
#include "kplobject.h"
#include "kpltempstore.h"
#include "tulnorvo.h"
#include "tulnrenderpool.h"

namespace KPL {
namespace {

// Drives TulnPool with a fake instance and a fake maker that count calls, so lending, reuse and
// replacement show up as numbers. A loan runs from createUserToken through acquire and getInstance
// to giveBack, and a test sets a failure flag or error code beforehand to steer one of those
// steps. The maker keeps the latest instance alive, which lets a test read its counters after the
// pool has let go of it. Since the pool gets a plain pointer to the maker, the maker is declared
// first to outlive it. The closing tests cover pool lifetime, including the process-wide pool.
class CFakeInstance : public ITulnInstance {
public:
  // Setup and decompression calls do nothing, while rendering and output calls throw
  // KPL_ERR_UNSUPPORTED, so a pool that strayed into one of those would raise an error in the
  // test.
  void setTrueTypeNotDef(bool) override {}
  void setCompressTemporaryRasters(bool) override {}
  void beginDecompressionJob(
      const shared_ptr<TulnOrvo::IProgressMonitor> &) override {}
  KPLSysString
  addDecompressionStream(const shared_ptr<IInputStream> &) override {
    return {};
  }
  shared_ptr<IKPLTempStoreObject>
  decompress(const CKPLVector<KPLSysString, 1> &,
             const CKPLVector<KPLSysString, 1> &,
             const shared_ptr<IInputStream> &, int64_t) override {
    return nullptr;
  }
  void getJPXColorInfo(const shared_ptr<IInputStream> &,
                       const CKPLVector<KPLSysString, 1> &,
                       const CKPLVector<KPLSysString, 1> &,
                       shared_ptr<IDOMColorSpace> &, int32_t &, int32_t,
                       const shared_ptr<IOutputStream> &) override {}
  // The pool never renders; it only starts the render job through its maker.
  void beginRenderJob() override { throwKPLError(KPL_ERR_UNSUPPORTED); }
  void renderPageToBuffer(const shared_ptr<TulnOrvo::IProgressMonitor> &,
                          const shared_ptr<IDOMFixedPage> &,
                          const shared_ptr<IDOMColorSpace> &, void *, uint32_t,
                          uint32_t, bool, uint32_t, uint32_t, bool, bool, bool,
                          const shared_ptr<TulnOrvo::IOptionalContent> &,
                          int32_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderPageToImage(const shared_ptr<TulnOrvo::IProgressMonitor> &,
                         const shared_ptr<IDOMFixedPage> &,
                         shared_ptr<IDOMImage> &,
                         const shared_ptr<IDOMColorSpace> &, uint32_t, uint32_t,
                         bool, bool, bool, bool,
                         const CKPLVector<KPLSysString> &,
                         const CKPLVector<KPLSysString> &,
                         const shared_ptr<TulnOrvo::IOptionalContent> &,
                         int32_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderAntiAliasedPage(const shared_ptr<TulnOrvo::IProgressMonitor> &,
                             const shared_ptr<IDOMFixedPage> &,
                             shared_ptr<IDOMImage> &, uint32_t, uint8_t, bool,
                             bool) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderSeparatedPage(const shared_ptr<TulnOrvo::IProgressMonitor> &,
                           const shared_ptr<IDOMFixedPage> &,
                           CKPLVector<shared_ptr<IDOMImage>> &,
                           const shared_ptr<IDOMColorSpace> &, uint8_t, bool,
                           bool, uint32_t, uint32_t, uint32_t, uint32_t, bool,
                           bool, bool, const CKPLVector<KPLSysString> &,
                           const CKPLVector<KPLSysString> &,
                           const shared_ptr<TulnOrvo::IOptionalContent> &,
                           int32_t, const CKPLVector<KPLSysString> &,
                           uint64_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderSeparatedPageToFrameBuffers(
      const shared_ptr<TulnOrvo::IProgressMonitor> &,
      const shared_ptr<IDOMFixedPage> &,
      const CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo> &,
      const shared_ptr<IDOMColorSpace> &, uint32_t, bool, uint8_t, uint32_t,
      uint32_t, bool, bool, bool, const CKPLVector<KPLSysString> &,
      const CKPLVector<KPLSysString> &,
      const shared_ptr<TulnOrvo::IOptionalContent> &, int32_t,
      const CKPLVector<KPLSysString> &, bool, uint64_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderSeparatedPageToSize(const shared_ptr<TulnOrvo::IProgressMonitor> &,
                                 const shared_ptr<IDOMFixedPage> &,
                                 CKPLVector<shared_ptr<IDOMImage>> &,
                                 const shared_ptr<IDOMColorSpace> &, bool,
                                 uint32_t, uint32_t, uint32_t, bool, bool, bool,
                                 const CKPLVector<KPLSysString> &,
                                 const CKPLVector<KPLSysString> &,
                                 const shared_ptr<TulnOrvo::IOptionalContent> &,
                                 int32_t, const CKPLVector<KPLSysString> &,
                                 uint64_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderSeparatedPageToImage(
      const shared_ptr<TulnOrvo::IProgressMonitor> &,
      const shared_ptr<IDOMFixedPage> &, shared_ptr<IDOMImage> &,
      const shared_ptr<IDOMColorSpace> &, uint32_t, uint32_t, bool, bool, bool,
      bool, const CKPLVector<KPLSysString> &, const CKPLVector<KPLSysString> &,
      const shared_ptr<TulnOrvo::IOptionalContent> &, int32_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderScreenedPageToBuffers(
      const shared_ptr<TulnOrvo::IProgressMonitor> &,
      const shared_ptr<IDOMFixedPage> &, const shared_ptr<IDOMColorSpace> &,
      const CKPLVector<uint8_t *> &, const CKPLVector<int32_t> &, uint32_t,
      uint32_t, const TulnOrvo::ITulnRenderer::IHalftone *, bool, bool, bool,
      bool, const shared_ptr<TulnOrvo::IOptionalContent> &, int32_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void renderScreenedPage(const shared_ptr<TulnOrvo::IProgressMonitor> &,
                          const shared_ptr<IDOMFixedPage> &,
                          CKPLVector<shared_ptr<IDOMImage>> &,
                          const shared_ptr<IDOMColorSpace> &, uint32_t,
                          const TulnOrvo::ITulnRenderer::IHalftone *, bool,
                          bool, bool, bool,
                          const shared_ptr<TulnOrvo::IOptionalContent> &,
                          int32_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void beginPDFOutputJob(const PDFOutputJobOptions &, const shared_ptr<IOutputStream> &) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void distillPage(const shared_ptr<IDOMFixedPage> &) override { throwKPLError(KPL_ERR_UNSUPPORTED); }
  void prepareDocumentMetadata(const shared_ptr<CPDFMetadataStorage> &) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void writeDocumentObjects(const shared_ptr<CPDFMetadataStorage> &, bool, int32_t) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void distillPostScript(const shared_ptr<IInputStream> &, const shared_ptr<IOutputStream> &,
                         const DistillJobOptions &) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void writeDistillerStubs(const shared_ptr<TulnOrvo::CDistillerFontMap> &, std::string_view,
                           std::string_view) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void beginPSOutputJob(const PSOutputJobOptions &, const shared_ptr<IOutputStream> &) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void translatePage(const shared_ptr<IDOMFixedPage> &) override { throwKPLError(KPL_ERR_UNSUPPORTED); }
  void countImageUse(const shared_ptr<IDOMImageBrush> &) override { throwKPLError(KPL_ERR_UNSUPPORTED); }
  bool isPDFResourceLimitExceeded() const override { return false; }
  void deleteFont(std::string_view, std::string_view, std::string_view) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void beginPDFToDOMJob(const shared_ptr<TulnOrvo::IProgressMonitor> &) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  shared_ptr<IDOMFontOpenType> findBase35Font(std::string_view) override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  shared_ptr<IDOMFontOpenType> getCJKFallbackFont() override {
    throwKPLError(KPL_ERR_UNSUPPORTED);
  }
  void endJob() override {
    ++ended;
    if (failEnd)
      throwKPLError(KPL_ERR_INTERNAL_RIP);
  }
  // Stays 0 until a test sets it; with the value 5, the slot's next getInstance call replaces this
  // instance.
  uint32_t getErrorCode() const override { return error; }
  bool failEnd = false;
  int ended = 0;
  uint32_t error = 0;
};

// A getInstance call that needs a new instance goes through create and then beginRenderJob, so
// comparing made and begun with 1 or 2 tells whether a slot kept its instance or got another.
class CFakeMaker : public ITulnInstanceMaker {
public:
  shared_ptr<ITulnInstance> create(const shared_ptr<ISession> &) override {
    ++made;
    // Holding the instance here as well keeps its address from being reused, so a later pointer
    // comparison between an old and a new instance can be relied on. A test that needs the old one
    // must copy last before the next create overwrites it.
    last = makeObject<CFakeInstance>();
    return last;
  }
  void beginRenderJob(ITulnInstance &) override {
    ++begun;
    if (failBegin)
      throwKPLError(KPL_ERR_INTERNAL_RIP);
  }
  std::atomic<int> made{0}, begun{0};
  bool failBegin = false;
  shared_ptr<CFakeInstance> last;
};

// The factory is made on the first call and kept in a static, because the session is built from a
// plain pointer to it. Callers share the factory but ask for a session of their own each time.
shared_ptr<ISession> session() {
  static shared_ptr<IKPLClassFactory> factory = createClassFactory();
  return createSession(factory.get());
}

// 0 means that fn raised no SDK error, so a match with a nonzero code also proves that the error
// occurred. Other exception types are not caught here and pass on to gtest.
int errorOf(const std::function<void()> &fn) {
  try {
    fn();
  } catch (const IKPLError &e) {
    return e.getErrorCode();
  }
  return 0;
}

// Two slots are needed: with one, Bob would take over Alice's slot and her instance would be gone
// before she came back.
TEST(RenderPool, AUserGetsItsOwnSlotBackInItsRenderJob) {
  CFakeMaker maker;
  TulnPool pool(2, &maker);
  auto alice = pool.createUserToken(session());
  auto bob = pool.createUserToken(session());
  EXPECT_NE(alice->getUserId(), bob->getUserId());

  shared_ptr<CPooledTuln> a = pool.acquire(alice);
  shared_ptr<ITulnInstance> first = a->getInstance();
  pool.giveBack(a);
  // Bob takes the other (oldest idle) slot; Alice then finds hers again.
  shared_ptr<CPooledTuln> b = pool.acquire(bob);
  EXPECT_NE(b.get(), a.get());
  shared_ptr<CPooledTuln> again = pool.acquire(alice);
  EXPECT_EQ(again.get(), a.get());
  EXPECT_EQ(again->getInstance().get(), first.get());
  // Alice's two getInstance calls share one instance, and Bob's loan adds none because an instance
  // is made by getInstance, not by acquire.
  EXPECT_EQ(maker.made.load(), 1);
  EXPECT_EQ(maker.begun.load(), 1); // still in its job
  pool.giveBack(again);
  pool.giveBack(b);
  EXPECT_EQ(pool.getIdleCount(), 2u);
}

TEST(RenderPool, AnotherUsersSlotEndsTheJobAndDropsTheInstance) {
  CFakeMaker maker;
  TulnPool pool(1, &maker);
  auto alice = pool.createUserToken(session());
  auto bob = pool.createUserToken(session());
  shared_ptr<CPooledTuln> s = pool.acquire(alice);
  s->getInstance();
  shared_ptr<CFakeInstance> alices = maker.last;
  pool.giveBack(s);
  s = pool.acquire(bob);
  // The end is checked before Bob calls getInstance, which shows that acquire itself ends the
  // former user's job.
  EXPECT_EQ(alices->ended, 1);
  EXPECT_NE(s->getInstance().get(), alices.get());
  EXPECT_EQ(maker.made.load(), 2);
  pool.giveBack(s);
}

// Taking over another user's slot ends that user's job; when that fails, the
// error goes to the caller and the slot is idle and lendable again.
TEST(RenderPool, AFailedTakeOverLeavesTheSlotIdle) {
  CFakeMaker maker;
  TulnPool pool(1, &maker);
  auto alice = pool.createUserToken(session());
  auto bob = pool.createUserToken(session());
  shared_ptr<CPooledTuln> s = pool.acquire(alice);
  s->getInstance();
  maker.last->failEnd = true;
  pool.giveBack(s);
  s = nullptr;
  EXPECT_EQ(errorOf([&] { pool.acquire(bob); }), KPL_ERR_INTERNAL_RIP);
  EXPECT_EQ(pool.getIdleCount(), 1u);
  // The wait was given back: this acquire does not block.
  s = pool.acquire(bob);
  // failEnd is still set on Alice's instance, so this second loan succeeds only if the failed end
  // is not tried again.
  EXPECT_EQ(s->getUserId(), bob->getUserId());
  pool.giveBack(s);
}

TEST(RenderPool, AnInstanceWithAnErrorIsReplaced) {
  CFakeMaker maker;
  TulnPool pool(1, &maker);
  auto alice = pool.createUserToken(session());
  shared_ptr<CPooledTuln> s = pool.acquire(alice);
  s->getInstance();
  shared_ptr<CFakeInstance> broken = maker.last;
  // The code is set in the middle of the loan, so the replacement happens in the next getInstance
  // call, without a giveBack in between. The broken instance and its successor each start a job,
  // which makes begun 2.
  broken->error = 5;
  shared_ptr<ITulnInstance> next = s->getInstance();
  EXPECT_NE(next.get(), broken.get());
  EXPECT_EQ(broken->ended, 1);
  EXPECT_EQ(maker.begun.load(), 2);
  pool.giveBack(s);
}

// The maker refuses each render job, so in every round acquire succeeds and getInstance throws.
// Three rounds on three slots would drain the pool if a failed round kept its slot, and the
// acquires after the loop would then wait.
TEST(RenderPool, EverySlotComesBackAfterAFailedRender) {
  CFakeMaker maker;
  maker.failBegin = true;
  TulnPool pool(3, &maker);
  auto user = pool.createUserToken(session());
  for (int i = 0; i < 3; ++i) {
    shared_ptr<CPooledTuln> s = pool.acquire(user);
    // The user's rendering fails: it gives the slot back, then the error goes
    // on.
    int code = 0;
    try {
      s->getInstance();
    } catch (const IKPLError &e) {
      code = e.getErrorCode();
      pool.giveBack(s);
    }
    EXPECT_EQ(code, KPL_ERR_INTERNAL_RIP);
  }
  EXPECT_EQ(pool.getIdleCount(), 3u);
  // And they are still lent: three acquires do not block.
  shared_ptr<CPooledTuln> held[3];
  // All three loans are held together before the first goes back, so one slot lent three times
  // over would not be enough.
  for (auto &h : held)
    h = pool.acquire(user);
  for (auto &h : held)
    pool.giveBack(h);
}

TEST(RenderPool, ASecondAcquireWaitsForTheOneSlot) {
  CFakeMaker maker;
  TulnPool pool(1, &maker);
  auto alice = pool.createUserToken(session());
  auto bob = pool.createUserToken(session());
  shared_ptr<CPooledTuln> s = pool.acquire(alice);
  // Atomic because this thread reads it while the other may be writing it; it turns true only
  // after the other thread's acquire has returned.
  std::atomic<bool> got{false};
  std::thread other([&] {
    shared_ptr<CPooledTuln> t = pool.acquire(bob);
    got = true;
    pool.giveBack(t);
  });
  // The pause gives the thread time to reach acquire. As got can turn true only after s is given
  // back, a slow machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // The slot must go back before the join: the other thread ends only after it gets the slot, so
  // the reverse order would hang. The join also finishes that thread's use of pool, bob and got,
  // which it holds by reference.
  pool.giveBack(s);
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(RenderPool, ATokenGoingPurgesItsIdleSlots) {
  CFakeMaker maker;
  TulnPool pool(2, &maker);
  auto alice = pool.createUserToken(session());
  auto bob = pool.createUserToken(session());
  shared_ptr<CPooledTuln> a = pool.acquire(alice);
  a->getInstance();
  shared_ptr<CFakeInstance> alices = maker.last;
  pool.giveBack(a);
  a = nullptr;
  alice = nullptr; // purges: her slot is replaced by a fresh one
  // The job ends as the token goes, not at a later acquire.
  EXPECT_EQ(alices->ended, 1);
  EXPECT_EQ(pool.getIdleCount(), 2u);
  // Bob holds both slots at once, so the fresh one must be lendable and not just counted as idle.
  shared_ptr<CPooledTuln> x = pool.acquire(bob), y = pool.acquire(bob);
  EXPECT_EQ(x->getUserId(), bob->getUserId());
  EXPECT_EQ(y->getUserId(), bob->getUserId());
  pool.giveBack(x);
  pool.giveBack(y);
}

TEST(RenderPool, RefusalsAndTheBridgesRenderJob) {
  CFakeMaker maker;
  TulnPool pool(1, &maker);
  // A null pool, session, token or slot is refused with code 16 by the call it is passed to.
  EXPECT_EQ(errorOf([&] { ITulnUserToken::create(nullptr, session()); }), 16);
  EXPECT_EQ(errorOf([&] { ITulnUserToken::create(&pool, nullptr); }), 16);
  EXPECT_EQ(errorOf([&] { pool.acquire(nullptr); }), 16);
  EXPECT_EQ(errorOf([&] { pool.giveBack(nullptr); }), 16);
  // The process-wide pool has a slot per processor; its render job is the
  // bridge's.
  TulnPool *global = getTulnPool();
  EXPECT_EQ(global, getTulnPool());
  EXPECT_GE(global->getSlotCount(), 1u);
  shared_ptr<CFakeInstance> fake = makeObject<CFakeInstance>();
  EXPECT_EQ(errorOf([&] { global->maker().beginRenderJob(*fake); }), 100);
  // Ending the pool here keeps it from carrying over into a later test that calls getTulnPool.
  destroyTulnPool();
}

// A pool made with new goes with its last holder: its maker, a token and a
// loan each hold it, and its slots' instances end when it goes.
TEST(RenderPool, APoolGoesWithItsLastHolder) {
  CFakeMaker maker;
  // Made with new because its lifetime is under test: the count begins with this test's hold, and
  // the pool goes when the last hold is released.
  TulnPool *pool = new TulnPool(1, &maker);
  auto alice = pool->createUserToken(session());
  shared_ptr<CPooledTuln> s = pool->acquire(alice);
  s->getInstance();
  shared_ptr<CFakeInstance> alices = maker.last;
  pool->release(); // the maker's hold
  // The loan's hold goes here and Alice's token becomes the only one keeping the pool, so reading
  // the idle count next is still valid.
  pool->giveBack(s);
  EXPECT_EQ(pool->getIdleCount(), 1u);
  s = pool->acquire(alice); // still in its render job: same instance
  EXPECT_EQ(s->getInstance().get(), alices.get());
  alice = nullptr; // the slot is lent: the loan keeps the pool
  // A token that goes purges idle slots only: this one is lent, so its job goes on.
  EXPECT_EQ(alices->ended, 0);
  // The pool pointer must not be used after this call, which is why the last check reads the
  // instance, kept alive through alices.
  pool->giveBack(s); // the last holder: the pool and its slots go
  s = nullptr;
  EXPECT_EQ(alices->ended, 1);
}

// The root's end ends the process-wide pool: the next getTulnPool makes a new
// one, while a user of the old one keeps it until its token and loan go.
TEST(RenderPool, TheProcessWidePoolEndsWithTheRoot) {
  shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
  // This plain pointer holds nothing: after the root goes, using old relies on user and lent
  // keeping the pool.
  TulnPool *old = getTulnPool();
  // Read once, since the count depends on the processors. With 8 slots, the old pool has 7 idle
  // after the loan while the fresh one has all 8.
  const uint32_t slots = old->getSlotCount();
  auto user = old->createUserToken(session());
  shared_ptr<CPooledTuln> lent = old->acquire(user);
  EXPECT_EQ(old->getIdleCount(), slots - 1);
  root = nullptr;
  TulnPool *fresh = getTulnPool();
  EXPECT_EQ(fresh->getIdleCount(), slots); // not the pool with a slot out
  auto other = fresh->createUserToken(session());
  shared_ptr<CPooledTuln> second = fresh->acquire(other);
  fresh->giveBack(second);
  // The token in user still holds the old pool, so it outlasts this giveBack and its idle count
  // can be read. Once user and lent are gone, old must not be touched.
  old->giveBack(lent);
  EXPECT_EQ(old->getIdleCount(), slots);
  user = nullptr; // the old pool's last holder
  lent = nullptr;
  destroyTulnPool();
}

} // namespace
} // namespace KPL
