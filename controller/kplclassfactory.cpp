#include "kplclassfactory.h"

#include <vector>

#include "threadpool.h"

namespace KPL {

bool CKPLClassFactoryBase::registerClass(const CClassID& id, KPLCreatorFn creator) {
    CKPLLock l(m_lock);
    m_creators[id] = creator;
    return true;
}

void CKPLClassFactoryBase::setDefaultCreator(KPLCreatorFn creator) {
    CKPLLock l(m_lock);
    m_defaultCreator = creator;
}

bool CKPLClassFactoryBase::registerClassName(std::string_view name, const CClassID& id) {
    CKPLLock l(m_lock);
    m_names[std::string(name)] = id;
    return true;
}

bool CKPLClassFactoryBase::registerClassName(std::string_view name, const CClassID& id, bool replace) {
    CKPLLock l(m_lock);
    auto it = m_names.find(name);
    if (it != m_names.end()) {
        if (!replace) return false;
        it->second = id;
        return true;
    }
    m_names.emplace(std::string(name), id);
    return true;
}

bool CKPLClassFactoryBase::getClassIDFromName(std::string_view name, CClassID& out) const {
    CKPLLock l(m_lock);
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
        CKPLLock l(m_lock);
        auto it = m_creators.find(id);
        creator = it != m_creators.end() ? it->second : m_defaultCreator;
    }
    if (!creator) return false;
    shared_ptr<IKPLObject> obj = creator(record, factory ? factory : creatorFactory());
    if (!obj) return false;
    if (record && !obj->init(*record)) return false;
    out = std::move(obj);
    return true;
}

void CKPLClassFactoryBase::registerSharedClass(const CClassID& id) {
    CKPLLock l(m_lock);
    m_shared.emplace(id, shared_ptr<IKPLObject>());
}

void CKPLClassFactoryBase::setSharedInstance(const CClassID& id, const shared_ptr<IKPLObject>& object) {
    CKPLLock l(m_lock);
    m_shared[id] = object;
}

bool CKPLClassFactoryBase::getSharedInstance(shared_ptr<IKPLObject>& out, const CClassID& id) {
    out.reset();
    {
        CKPLLock l(m_lock);
        auto it = m_shared.find(id);
        if (it == m_shared.end()) return false;
        if (it->second) {
            out = it->second;
            return true;
        }
    }
    // First request: one creator runs; concurrent callers wait for it.
    CKPLLock create(m_sharedCreateLock);
    {
        CKPLLock l(m_lock);
        auto it = m_shared.find(id);
        if (it != m_shared.end() && it->second) {
            out = it->second;
            return true;
        }
    }
    shared_ptr<IKPLObject> made;
    if (!createInstance(made, id, nullptr) || !made) return false;
    CKPLLock l(m_lock);
    shared_ptr<IKPLObject>& slot = m_shared[id];
    if (!slot) slot = made;
    out = slot;
    return true;
}

void CKPLClassFactoryBase::clearSharedInstances() {
    std::map<CClassID, shared_ptr<IKPLObject>> dropped;
    {
        CKPLLock l(m_lock);
        dropped.swap(m_shared);
    }
    // released here, outside the lock
}

CKPLClassFactory::CKPLClassFactory() { registerFoundationClasses(this); }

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
