// The process-wide render pool of interpreter instances for the CPU
// renderer and the transforms that render through the interpreter. It has one
// slot per processor; a slot's instance stays in its render job across loans
// and remembers the user that last had it, so that a user (known by its
// token) gets its own slot back when that one is idle. A caller waits
// (without time-out) while every slot is lent. An instance that recorded an
// interpreter error is replaced before it is lent again.
//
// Call order of a user: a token once; per page or fragment acquire,
// getInstance, one render operation, giveBack (also when the render fails).
//
// Threads: any thread; the pool's lock is a spin lock held for short list
// operations, waits are on a counting semaphore.
// Errors: place "tuln\\tulnpool"; 16 null arguments, 2 a pool in the wrong
// state, a failed wait or signal, a slot without owner; 2000 an instance that
// cannot be made.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "kplplatform.h"
#include "kplsession.h"
#include "kplvector.h"
#include "tulninstance.h"

namespace KPL {

class TulnPool;

// How the pool makes instances and puts them into their render job.
class ITulnInstanceMaker {
public:
    virtual ~ITulnInstanceMaker() = default;
    virtual shared_ptr<ITulnInstance> create(const shared_ptr<ISession>& session) = 0;
    virtual void beginRenderJob(ITulnInstance& instance) = 0;
};

// A user of the pool.
class ITulnUserToken : public virtual IRCObject {
public:
    virtual uint32_t getUserId() const = 0;
    // Error 16 for a null pool or session. Releasing the last reference
    // purges the user's slots from the pool.
    static shared_ptr<ITulnUserToken> create(TulnPool* pool, const shared_ptr<ISession>& session);
};

// One slot of the pool.
class CPooledTuln : public virtual IRCObject {
public:
    ~CPooledTuln() override;
    // The slot's instance, in its render job: made (or remade after an
    // interpreter error) for the slot's owner. Error 2 without owner.
    shared_ptr<ITulnInstance> getInstance();
    uint32_t getUserId() const { return m_userId; }

private:
    friend class TulnPool;
    void bindUser(uint32_t userId, const shared_ptr<ISession>& session);
    void dropInstance();

    TulnPool* m_pool = nullptr;
    shared_ptr<ISession> m_owner;
    shared_ptr<ITulnInstance> m_instance;
    uint32_t m_userId = 0;
    bool m_renderJobStarted = false;
    bool m_lent = false;  // between acquire and giveBack: the loan holds the pool
};

class TulnPool {
public:
    // slots 0 takes the processor count.
    explicit TulnPool(uint32_t slots = 0, ITulnInstanceMaker* maker = nullptr);
    ~TulnPool();
    TulnPool(const TulnPool&) = delete;
    TulnPool& operator=(const TulnPool&) = delete;

    // Waits for an idle slot; the token's own when it is idle.
    shared_ptr<CPooledTuln> acquire(const shared_ptr<ITulnUserToken>& token);
    void giveBack(const shared_ptr<CPooledTuln>& slot);
    // Every slot of the user replaced by a fresh one.
    void purgeUser(uint32_t userId);
    shared_ptr<ITulnUserToken> createUserToken(const shared_ptr<ISession>& session) {
        return ITulnUserToken::create(this, session);
    }

    uint32_t getSlotCount() const { return m_slots.size(); }
    uint32_t getIdleCount();
    ITulnInstanceMaker& maker() { return *m_maker; }

    // Tokens and lent slots hold the pool, so that it outlives its process-wide
    // pointer until the last of them is gone. Whoever made the pool holds it
    // once; the last release of a pool made with new deletes it.
    void hold() { m_holders.fetch_add(1, std::memory_order_relaxed); }
    void release();

private:
    shared_ptr<CPooledTuln> freshSlot();
    void lock();
    void unlock() { m_lock.store(0, std::memory_order_release); }

    CKPLVector<shared_ptr<CPooledTuln>, 1> m_slots;
    std::list<shared_ptr<CPooledTuln>> m_idleSlots;
    KPLSemaphore m_available = nullptr;
    std::atomic<uint32_t> m_lock{0};
    std::atomic<uint32_t> m_holders{1};
    ITulnInstanceMaker* m_maker = nullptr;
};

// The process-wide render pool, made on first use.
TulnPool* getTulnPool();
// Ends the process-wide render pool (when the SDK's meta factory goes): the next
// getTulnPool makes a new one. Users that still hold a token or a lent slot
// keep the old pool until they let go; its instances end with it.
void destroyTulnPool();

}  // namespace KPL
