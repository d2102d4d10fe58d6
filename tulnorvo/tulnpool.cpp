// The decompression pool.
#include "tulnpool.h"

#include "kplerror.h"
#include "tulninstanceimpl.h"

namespace TulnOrvo {

namespace {
// Lends interpreter instances to threads, with a counting semaphore bounding how many are out at
// once. init puts in one permit for each possible instance; acquire takes a permit and then, under
// the lock, an idle instance or a new one; a wrapper's destructor hands the instance to giveBack,
// which returns the permit. The list of all instances decides what belongs to the pool: giveBack
// and replaceInstance look an instance up there by address. init must come before acquire.
const char* const kPlace = "tulnorvo\\tulnpool";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
}  // namespace

CTulnPool::CTulnPool() {
    if (!kplCreateSemaphore(m_available)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

CTulnPool::~CTulnPool() {
    {
        KPL::CKPLLock l(m_lock);
        m_idleInstances.clear();
        m_instances.clear();
    }
    kplDestroySemaphore(m_available);
    m_session.reset();
}

void CTulnPool::init(const KPL::shared_ptr<KPL::ISession>& session) {
    // A count of zero or less becomes 0, which the other init rejects; cast straight to unsigned,
    // -1 would turn into 4294967295.
    init(session, uint32_t(kplGetProcessorCount() > 0 ? kplGetProcessorCount() : 0));
}

void CTulnPool::init(const KPL::shared_ptr<KPL::ISession>& session, uint32_t maxInstances) {
    if (!session) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    // reset leaves m_maxInstances as it was, so an init after a reset fails here.
    if (m_session || m_maxInstances) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (maxInstances == 0) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // At rest, the free permits equal the idle instances plus the room for new ones. With a size
    // of 4 and one instance lent, 3 permits are left: none idle, room for 3.
    for (uint32_t i = 0; i < maxInstances; ++i)
        if (!kplSignalSemaphore(m_available)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_maxInstances = maxInstances;
    m_session = session;
}

// Both callers hold m_lock, since this reads m_session. The job is begun here, so a listed
// instance is ready for use.
KPL::shared_ptr<KPL::ITulnInstance> CTulnPool::makeInstance() {
    KPL::shared_ptr<KPL::CTulnInstance> instance = KPL::CTulnInstance::create(m_session);
    instance->beginDecompressionJob(nullptr);
    return instance;
}

KPL::shared_ptr<CPooledTuln> CTulnPool::acquire() {
    if (!m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!kplWaitSemaphore(m_available)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLLock l(m_lock);
    KPL::shared_ptr<KPL::ITulnInstance> instance;
    if (!m_idleInstances.empty()) {
        instance = std::move(m_idleInstances.front());
        m_idleInstances.pop_front();
    } else if (m_instances.size() >= m_maxInstances || !m_session) {
        // The permit goes back before the throw, so a failed acquire does not shrink the pool.
        kplSignalSemaphore(m_available);
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    } else {
        try {
            instance = makeInstance();
        } catch (...) {
            // The wait is given back; a pool that cannot give it back is unusable.
            if (!kplSignalSemaphore(m_available)) m_session.reset();
            throw;
        }
        m_instances.push_back(instance);
    }
    // The wrapper shares ownership of the pool, so the pool outlives what it has lent.
    return KPL::makeObject<CPooledTuln>(std::move(instance), KPL::shared_ptr<CTulnPool>(this));
}

KPL::shared_ptr<KPL::ITulnInstance> CTulnPool::replaceInstance(const KPL::shared_ptr<KPL::ITulnInstance>& old) {
    KPL::CKPLLock l(m_lock);
    if (!m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (auto& slot : m_instances)
        if (slot.get() == old.get()) {
            // Made before the slot is overwritten: if this throws, the old instance stays listed
            // and can still be given back.
            KPL::shared_ptr<KPL::ITulnInstance> fresh = makeInstance();
            slot = fresh;
            return fresh;
        }
    fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

void CTulnPool::giveBack(const KPL::shared_ptr<KPL::ITulnInstance>& instance) noexcept {
    KPL::CKPLLock l(m_lock);
    for (const auto& slot : m_instances)
        if (slot.get() == instance.get()) {
            m_idleInstances.push_back(instance);
            kplSignalSemaphore(m_available);
            return;
        }
    // Not listed (the pool was reset): the instance goes with its wrapper.
}

void CTulnPool::reset() {
    std::list<KPL::shared_ptr<KPL::ITulnInstance>> idle;
    std::vector<KPL::shared_ptr<KPL::ITulnInstance>> all;
    KPL::shared_ptr<KPL::ISession> session;
    {
        KPL::CKPLLock l(m_lock);
        idle.swap(m_idleInstances);
        all.swap(m_instances);
        session = std::move(m_session);
    }
    // Released outside the lock: destroying a context takes time.
}

uint32_t CTulnPool::getInstanceCount() const {
    KPL::CKPLLock l(m_lock);
    return uint32_t(m_instances.size());
}

uint32_t CTulnPool::getIdleCount() const {
    KPL::CKPLLock l(m_lock);
    return uint32_t(m_idleInstances.size());
}

CPooledTuln::CPooledTuln(KPL::shared_ptr<KPL::ITulnInstance> instance, KPL::shared_ptr<CTulnPool> pool)
    : m_instance(std::move(instance)), m_pool(std::move(pool)) {
    if (!m_instance) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
}

CPooledTuln::~CPooledTuln() {
    if (m_instance && m_pool) m_pool->giveBack(m_instance);
}

KPL::shared_ptr<KPL::ITulnInstance> CPooledTuln::getInstance() {
    if (!m_instance || !m_pool) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The pool's slot and m_instance change together, or giveBack would not find the instance
    // later.
    if (m_instance->getErrorCode() != 0) m_instance = m_pool->replaceInstance(m_instance);
    return m_instance;
}

}  // namespace TulnOrvo
