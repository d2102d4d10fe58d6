/*
 * Maps class identifiers to creator functions and names to identifiers, and builds new or shared
 * objects from them. A creator is looked up under the lock but called after its release, and init
 * follows if a record was given. Shared classes have a slot that is marked while one thread builds
 * the instance; other threads sleep on a condition variable until that ends. Where both locks are
 * held, the creation mutex is taken before m_lock. The meta factory at the end keeps one class
 * factory for each combination of three keys.
 */
#include "kplclassfactory.h"

#include <shared_mutex>
#include <utility>
#include <vector>

#include "kplerror.h"

#include "threadpool.h"

namespace KPL {

namespace {
using ReadLock = std::shared_lock<CKPLSharedLock>;
using WriteLock = std::unique_lock<CKPLSharedLock>;
const char* const kPlace = "controller\\kplclassfactory";
}  // namespace

bool CKPLClassFactoryBase::registerClass(const CClassID& id, KPLCreatorFn creator) {
    WriteLock l(m_lock);
    m_creators[id] = creator;
    return true;
}

void CKPLClassFactoryBase::setDefaultCreator(KPLCreatorFn creator) {
    WriteLock l(m_lock);
    m_defaultCreator = creator;
}

bool CKPLClassFactoryBase::registerClassName(std::string_view name, const CClassID& id) {
    std::string key(name);
    WriteLock l(m_lock);
    m_names[std::move(key)] = id;
    return true;
}

bool CKPLClassFactoryBase::registerClassName(std::string_view name, const CClassID& id, bool replace) {
    std::string key(name);
    WriteLock l(m_lock);
    auto it = m_names.find(key);
    if (it != m_names.end()) {
        if (!replace) return false;
        it->second = id;
        return true;
    }
    m_names.emplace(std::move(key), id);
    return true;
}

bool CKPLClassFactoryBase::getClassIDFromName(std::string_view name, CClassID& out) const {
    ReadLock l(m_lock);
    auto it = m_names.find(name);
    if (it == m_names.end()) return false;
    out = it->second;
    return true;
}

bool CKPLClassFactoryBase::createInstance(shared_ptr<IKPLObject>& out, const CClassID& id,
                                          const CClassParams* record) {
    return createInstance(out, id, record, nullptr);
}

bool CKPLClassFactoryBase::createInstance(shared_ptr<IKPLObject>& out, const CClassID& id,
                                          const CClassParams* record, IKPLClassFactory* factory) {
    out.reset();
    KPLCreatorFn creator = nullptr;
    {
        // Released before the creator runs, because a creator that registers classes needs this
        // lock exclusively.
        ReadLock l(m_lock);
        auto it = m_creators.find(id);
        // The default serves only identifiers with no entry: one registered with a null creator
        // makes the call return false.
        creator = it != m_creators.end() ? it->second : m_defaultCreator;
    }
    if (!creator) return false;
    shared_ptr<IKPLObject> obj = creator(record, factory ? factory : creatorFactory());
    if (!obj) return false;
    if (record && !obj->init(*record)) return false;
    // Set only after init has succeeded, so a false result leaves the caller with an empty
    // pointer.
    out = std::move(obj);
    return true;
}

void CKPLClassFactoryBase::registerSharedClass(const CClassID& id) {
    WriteLock l(m_lock);
    // An existing slot is left as it is, so registering a class again does not lose its instance.
    m_shared.try_emplace(id);
}

void CKPLClassFactoryBase::setSharedInstance(const CClassID& id, const shared_ptr<IKPLObject>& object) {
    shared_ptr<IKPLObject> old;
    {
        WriteLock l(m_lock);
        // Adds the slot if the class was not registered as shared. A null object empties the slot,
        // and the next getSharedInstance builds a new one.
        old = std::exchange(m_shared[id].object, object);
    }
    // the replaced instance is released outside the lock
}

bool CKPLClassFactoryBase::getSharedInstance(shared_ptr<IKPLObject>& out, const CClassID& id) {
    out.reset();
    {
        ReadLock l(m_lock);
        auto it = m_shared.find(id);
        if (it == m_shared.end()) return false;
        if (it->second.object) {
            out = it->second.object;
            return true;
        }
    }
    // Not made yet: this thread makes it, or waits for the thread making it.
    {
        // Held from the look at the slot until the wait gives it up, so the building thread cannot
        // notify in between and leave this one asleep.
        std::unique_lock<std::mutex> wait(m_creationMutex);
        for (;;) {
            bool reentered = false;
            {
                WriteLock l(m_lock);
                // Looked up afresh on each turn: the slot may have been filled, freed by a failed
                // creation or dropped while this thread slept. After a failure, a woken thread
                // becomes the next creator.
                auto it = m_shared.find(id);
                if (it == m_shared.end()) return false;
                SharedSlot& slot = it->second;
                if (slot.object) {
                    out = slot.object;
                    return true;
                }
                if (!slot.creating) {
                    slot.creating = true;
                    slot.creator = std::this_thread::get_id();
                    break;
                }
                // Also catches a loop through another class, when that class's creator asks on the
                // same thread for the instance still being built.
                reentered = slot.creator == std::this_thread::get_id();
            }
            if (reentered)
                throw CKPLError(KPL_ERR_GENERAL, kPlace, __LINE__)
                    .setParameterUTF8(0, "A shared instance was requested by its own creator");
            m_creationDone.wait(wait);
        }
    }
    // The creator runs outside every lock: it may ask for other shared instances,
    // also from other threads.
    auto finish = [&](const shared_ptr<IKPLObject>& made) {
        {
            WriteLock l(m_lock);
            auto it = m_shared.find(id);
            if (it != m_shared.end()) {
                it->second.creating = false;
                // An instance set by setSharedInstance during the creation wins, and the new
                // object is dropped. If the slot itself has gone, the caller gets nothing.
                if (made && !it->second.object) it->second.object = made;
                out = it->second.object;
            }
        }
        { std::lock_guard<std::mutex> g(m_creationMutex); }
        // Wakes all waiters, since they may be waiting for different classes and each must check
        // its own slot.
        m_creationDone.notify_all();
    };
    shared_ptr<IKPLObject> made;
    try {
        createInstance(made, id, nullptr);
    } catch (...) {
        finish(nullptr);
        // finish may have copied out an instance set meanwhile; a call that throws must not return
        // one.
        out.reset();
        throw;
    }
    finish(made);
    return bool(out);
}

void CKPLClassFactoryBase::clearSharedInstances() {
    std::map<CClassID, SharedSlot> dropped;
    {
        WriteLock l(m_lock);
        // The registrations go with the instances, so getSharedInstance returns false for a class
        // until it is registered or set again.
        dropped.swap(m_shared);
    }
    // released here, outside the lock
}

CKPLClassFactory::CKPLClassFactory() { registerFoundationClasses(this); }

// Done while the members are still whole, because a shared object may call the factory as it is
// destroyed.
CKPLClassFactory::~CKPLClassFactory() { clearSharedInstances(); }

shared_ptr<IKPLClassFactory> createClassFactory() { return makeObject<CKPLClassFactory>(); }

namespace {

class CKPLMetaFactory final : public IKPLMetaFactory {
public:
    CKPLMetaFactory() { createProcessThreadPool(); }

    IKPLClassFactory* getClassFactory(int32_t a, int32_t b, uint8_t c, bool create) override {
        CKPLLock l(m_lock);
        for (auto& e : m_factories)
            if (e.a == a && e.b == b && e.c == c) return e.factory.get();
        if (!create) return nullptr;
        m_factories.push_back({a, b, c, createClassFactory()});
        // Entries are never removed, so the raw pointer stays good as long as the meta factory
        // lives; growth of the vector moves only the handles.
        return m_factories.back().factory.get();
    }

private:
    struct Entry {
        int32_t a, b;
        uint8_t c;
        shared_ptr<IKPLClassFactory> factory;
    };
    CKPLCriticalSection m_lock;
    std::vector<Entry> m_factories;
};

}  // namespace

IKPLMetaFactory* createMetaFactory() { return new CKPLMetaFactory(); }

}  // namespace KPL
