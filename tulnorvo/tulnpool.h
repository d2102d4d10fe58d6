// The root object's pool of interpreter instances for the PDF image
// decompressor. Instances stay in their decompression job and are lent one
// user at a time as CPooledTuln wrappers, which give the instance back when
// released. Instances are made on demand, at most one per processor; a
// caller waits (without time-out) while all are lent. An instance that
// recorded an interpreter error is replaced before it is used again.
//
// Threads: any thread may acquire; the pool's lock is held while an instance
// is made and started. Errors: place "tulnorvo\\tulnpool"; 16 null
// arguments, 2 a pool in the wrong state or a failed wait.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "kpllock.h"
#include "kplplatform.h"
#include "kplsession.h"
#include "tulninstance.h"

namespace TulnOrvo {

class CTulnPool;

// A lent instance.
class CPooledTuln : public virtual KPL::IRCObject {
public:
    CPooledTuln(KPL::shared_ptr<KPL::ITulnInstance> instance, KPL::shared_ptr<CTulnPool> pool);
    ~CPooledTuln() override;
    // The instance, replaced first by a fresh one when it recorded an error.
    KPL::shared_ptr<KPL::ITulnInstance> getInstance();

private:
    KPL::shared_ptr<KPL::ITulnInstance> m_instance;
    KPL::shared_ptr<CTulnPool> m_pool;
};

class CTulnPool : public virtual KPL::IRCObject {
public:
    CTulnPool();
    ~CTulnPool() override;

    // Binds the pool to the session and sizes it to the processor count.
    void init(const KPL::shared_ptr<KPL::ISession>& session);
    // The same with a given size (above 0).
    void init(const KPL::shared_ptr<KPL::ISession>& session, uint32_t maxInstances);
    // Waits for a free instance (or room to make one).
    KPL::shared_ptr<CPooledTuln> acquire();
    // Drops the idle instances and the session; instances lent out are not taken back.
    void reset();

    uint32_t getMaxInstances() const { return m_maxInstances; }
    uint32_t getInstanceCount() const;
    uint32_t getIdleCount() const;
    // Callers waiting in acquire now.
    int getWaiterCount() const { return kplGetSemaphoreWaiterCount(m_available); }

private:
    friend class CPooledTuln;
    KPL::shared_ptr<KPL::ITulnInstance> makeInstance();
    KPL::shared_ptr<KPL::ITulnInstance> replaceInstance(const KPL::shared_ptr<KPL::ITulnInstance>& old);
    void giveBack(const KPL::shared_ptr<KPL::ITulnInstance>& instance) noexcept;

    KPL::shared_ptr<KPL::ISession> m_session;
    uint32_t m_maxInstances = 0;
    std::vector<KPL::shared_ptr<KPL::ITulnInstance>> m_instances;
    std::list<KPL::shared_ptr<KPL::ITulnInstance>> m_idleInstances;
    KPLSemaphore m_available = nullptr;
    mutable KPL::CKPLCriticalSection m_lock;
};

}  // namespace TulnOrvo
