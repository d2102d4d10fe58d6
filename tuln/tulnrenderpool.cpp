// The render pool: slots lent to users, each slot's instance kept in its
// render job for the user that last had it.
#include "tulnrenderpool.h"

#include <thread>

#include "kplerror.h"
#include "tulninstanceimpl.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "tuln\\tulnpool";

// Callers pass their own __LINE__, so the error names the check that failed and not this helper.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

std::atomic<uint32_t> g_nextUserId{1};

// The bridge's instances in the bridge's render job.
class CBridgeInstanceMaker : public ITulnInstanceMaker {
public:
    shared_ptr<ITulnInstance> create(const shared_ptr<ISession>& session) override {
        return CTulnInstance::create(session);
    }
    void beginRenderJob(ITulnInstance& instance) override { instance.beginRenderJob(); }
};

// A null maker in the pool's constructor falls back to this one object, which all such pools
// share. Being a function static, it is built on first use, and pools only keep its address.
CBridgeInstanceMaker& bridgeMaker() {
    static CBridgeInstanceMaker maker;
    return maker;
}

// One user's ticket to the pool. Its id ties slots to the user, and its hold keeps the pool alive
// for as long as the token exists.
class CTulnUserToken : public ITulnUserToken {
public:
    CTulnUserToken(TulnPool* pool, const shared_ptr<ISession>& session)
        : m_userId(g_nextUserId.fetch_add(1)), m_session(session), m_pool(pool) {
        m_pool->hold();
    }
    ~CTulnUserToken() override {
        if (!m_pool) return;
        try {
            // The purge comes before release(), since giving up the last hold deletes the pool.
            m_pool->purgeUser(m_userId);
        } catch (...) {
            // A destructor raises nothing.
        }
        m_pool->release();
    }
    uint32_t getUserId() const override { return m_userId; }
    const shared_ptr<ISession>& session() const { return m_session; }

private:
    uint32_t m_userId;
    shared_ptr<ISession> m_session;
    TulnPool* m_pool;
};

std::atomic<uint32_t> g_poolLock{0};
TulnPool* g_pool = nullptr;

// Takes a lock word by turning 0 into 1; storing 0 frees it. It isn't recursive: a thread that
// already holds the word would wait here forever.
void spin(std::atomic<uint32_t>& word) {
    uint32_t expected = 0;
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed exchange writes the value it saw into expected. Left at 1, the next try would
        // match a held lock and "take" it by swapping 1 for 1.
        expected = 0;
        std::this_thread::yield();
    }
}

}  // namespace

shared_ptr<ITulnUserToken> ITulnUserToken::create(TulnPool* pool, const shared_ptr<ISession>& session) {
    if (!pool || !session) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return makeObject<CTulnUserToken>(pool, session);
}

// --- Slots --------------------------------------------------------------------------

CPooledTuln::~CPooledTuln() {
    try {
        dropInstance();
    } catch (...) {
        // A destructor raises nothing: the instance goes anyway.
    }
}

void CPooledTuln::dropInstance() {
    // The slot's fields are emptied before endJob() runs, so if that throws, the slot is already
    // blank and a second call does nothing.
    shared_ptr<ITulnInstance> instance = std::move(m_instance);
    m_instance = nullptr;
    const bool started = m_renderJobStarted;
    m_renderJobStarted = false;
    if (instance && started) instance->endJob();
}

void CPooledTuln::bindUser(uint32_t userId, const shared_ptr<ISession>& session) {
    if (!session) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A returning user keeps the instance and its running job; only a change of user ends them.
    if (m_instance && m_userId != userId) dropInstance();
    m_userId = userId;
    m_owner = session;
}

shared_ptr<ITulnInstance> CPooledTuln::getInstance() {
    if (!m_owner || !m_pool) fail(KPL_ERR_UNDEFINED, __LINE__);
    // An instance that reports an error is replaced, not reused. dropInstance() also clears the
    // started flag, so the new instance gets its own beginRenderJob() below.
    if (!m_instance || m_instance->getErrorCode() != 0) {
        dropInstance();
        m_instance = m_pool->maker().create(m_owner);
        if (!m_instance) fail(KPL_ERR_INTERNAL_RIP, __LINE__);
    }
    if (!m_renderJobStarted) {
        m_pool->maker().beginRenderJob(*m_instance);
        // Set only after the job has begun: if beginRenderJob() throws, the next call tries again
        // and no endJob() is sent for a job that never started.
        m_renderJobStarted = true;
    }
    return m_instance;
}

// --- The pool -----------------------------------------------------------------------

TulnPool::TulnPool(uint32_t slots, ITulnInstanceMaker* maker)
    : m_maker(maker ? maker : &bridgeMaker()) {
    // Zero means one slot per processor, and at least one even if the count comes back as 0 or
    // less.
    if (slots == 0) slots = uint32_t(std::max(kplGetProcessorCount(), 1));
    if (!kplCreateSemaphore(m_available)) fail(KPL_ERR_UNDEFINED, __LINE__);
    for (uint32_t i = 0; i < slots; ++i) {
        shared_ptr<CPooledTuln> slot = freshSlot();
        m_slots.push_back(slot);
        lock();
        m_idleSlots.push_back(slot);
        unlock();
        // One signal per idle slot, sent after the slot is listed, so a thread let through by the
        // semaphore finds something to take.
        if (!kplSignalSemaphore(m_available)) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
}

TulnPool::~TulnPool() {
    m_idleSlots.clear();
    m_slots.clear();
    if (m_available) kplDestroySemaphore(m_available);
}

shared_ptr<CPooledTuln> TulnPool::freshSlot() {
    shared_ptr<CPooledTuln> slot = makeObject<CPooledTuln>();
    if (!slot) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    slot->m_pool = this;
    return slot;
}

void TulnPool::lock() { spin(m_lock); }

uint32_t TulnPool::getIdleCount() {
    lock();
    uint32_t n = uint32_t(m_idleSlots.size());
    unlock();
    return n;
}

shared_ptr<CPooledTuln> TulnPool::acquire(const shared_ptr<ITulnUserToken>& token) {
    // A null token and a foreign implementation of the interface both give null here and are
    // refused alike.
    auto* user = dynamic_cast<CTulnUserToken*>(token.get());
    if (!user) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!user->session()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The wait for a free slot happens before the lock is taken; giveBack() needs that lock to
    // return one.
    if (!kplWaitSemaphore(m_available)) fail(KPL_ERR_UNDEFINED, __LINE__);
    lock();
    if (m_idleSlots.empty()) {
        unlock();
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // The user's own earlier slot is preferred, else the front one, idle the longest. With idle
    // slots last used by 7, 3 and 5, user 3 gets the second with its instance intact, while user 9
    // gets the first and bindUser() drops 7's instance.
    auto it = m_idleSlots.begin();
    for (auto i = m_idleSlots.begin(); i != m_idleSlots.end(); ++i)
        if ((*i)->m_userId == user->getUserId()) {
            it = i;
            break;
        }
    shared_ptr<CPooledTuln> slot = *it;
    m_idleSlots.erase(it);
    try {
        slot->bindUser(user->getUserId(), user->session());
    } catch (...) {
        // The slot and the wait go back as they were.
        m_idleSlots.push_back(slot);
        unlock();
        kplSignalSemaphore(m_available);
        throw;
    }
    if (!slot->m_lent) {
        slot->m_lent = true;
        // Each loan holds the pool until giveBack() releases it.
        hold();
    }
    unlock();
    return slot;
}

void TulnPool::giveBack(const shared_ptr<CPooledTuln>& slot) {
    if (!slot) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    lock();
    m_idleSlots.push_back(slot);
    // Read and cleared under the lock, because once the slot is listed and unlocked another thread
    // may borrow it and set the flag again.
    const bool lent = slot->m_lent;
    slot->m_lent = false;
    unlock();
    const bool signalled = kplSignalSemaphore(m_available);
    // The loan's hold goes last: it may be what keeps this pool.
    if (lent) release();
    // Reported only now, so a failed signal doesn't skip the release. The pool may be gone by this
    // point, so only the local is read.
    if (!signalled) fail(KPL_ERR_UNDEFINED, __LINE__);
}

void TulnPool::release() {
    if (m_holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Swaps the user's idle slots for blank ones. If slots A, B, C are idle and B was user 3's,
// purging 3 leaves m_slots as A, B', C and the idle list as A, C, B'. The number idle is
// unchanged, so the semaphore isn't touched.
void TulnPool::purgeUser(uint32_t userId) {
    CKPLVector<shared_ptr<CPooledTuln>, 1> dropped;
    lock();
    for (auto it = m_idleSlots.begin(); it != m_idleSlots.end();) {
        if ((*it)->m_userId == userId) {
            dropped.push_back(*it);
            it = m_idleSlots.erase(it);
        } else {
            ++it;
        }
    }
    // Only idle slots are replaced: a slot still lent comes back through giveBack, so
    // the idle list and the semaphore's count stay equal.
    CKPLVector<shared_ptr<CPooledTuln>, 1> fresh;
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        bool wasIdle = false;
        for (uint32_t k = 0; k < dropped.size() && !wasIdle; ++k) wasIdle = dropped[k].get() == m_slots[i].get();
        if (!wasIdle) continue;
        shared_ptr<CPooledTuln> slot = makeObject<CPooledTuln>();
        slot->m_pool = this;
        m_slots[i] = slot;
        fresh.push_back(slot);
    }
    for (uint32_t i = 0; i < fresh.size(); ++i) m_idleSlots.push_back(fresh[i]);
    unlock();
    // The old slots end their jobs as they go, outside the lock.
}

// Builds the shared pool on first use, and again after destroyTulnPool(). The pointer returned
// carries no hold of its own; a token made from it does.
TulnPool* getTulnPool() {
    spin(g_poolLock);
    if (!g_pool) {
        try {
            g_pool = new TulnPool();
        } catch (...) {
            // Freed on failure too, so that a later call can try again and not spin forever.
            g_poolLock.store(0, std::memory_order_release);
            throw;
        }
    }
    TulnPool* pool = g_pool;
    g_poolLock.store(0, std::memory_order_release);
    return pool;
}

void destroyTulnPool() {
    spin(g_poolLock);
    TulnPool* pool = g_pool;
    // Cleared under the lock, so two calls can't both release the same hold.
    g_pool = nullptr;
    g_poolLock.store(0, std::memory_order_release);
    // The process-wide pointer's hold; tokens and loans still out keep the pool.
    if (pool) pool->release();
}

}  // namespace KPL
