// The foundation's class factory implementation, reusable by classes (such as
// the SDK root object) that are themselves class factories.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kpllock.h"
#include "kplobject.h"

namespace KPL {

// Creators and names are read under a lock that lookups share (registration
// is rare and mostly at start-up), held only for the lookup; creators run
// outside it. Each shared class is made once, by the first thread that asks;
// other threads asking for it meanwhile wait for that one class only, and the
// creating thread asking for it again is error 99.
class CKPLClassFactoryBase : public virtual IKPLClassFactory {
public:
    bool registerClass(const CClassID& id, KPLCreatorFn creator) override;
    void setDefaultCreator(KPLCreatorFn creator) override;
    bool registerClassName(std::string_view name, const CClassID& id) override;
    bool registerClassName(std::string_view name, const CClassID& id, bool replace) override;
    bool getClassIDFromName(std::string_view name, CClassID& out) const override;
    bool createInstance(shared_ptr<IKPLObject>& out, const CClassID& id, const CClassParams* record) override;
    bool createInstance(shared_ptr<IKPLObject>& out, const CClassID& id, const CClassParams* record,
                        IKPLClassFactory* factory) override;
    void registerSharedClass(const CClassID& id) override;
    void setSharedInstance(const CClassID& id, const shared_ptr<IKPLObject>& object) override;
    bool getSharedInstance(shared_ptr<IKPLObject>& out, const CClassID& id) override;

protected:
    // The factory handed to creators (the most derived factory object).
    virtual IKPLClassFactory* creatorFactory() { return this; }
    // Drops the shared instances (they may hold the factory).
    void clearSharedInstances();

private:
    struct SharedSlot {
        shared_ptr<IKPLObject> object;  // null: not made yet
        bool creating = false;
        std::thread::id creator;        // while creating
    };

    mutable CKPLSharedLock m_lock;
    std::map<CClassID, KPLCreatorFn> m_creators;
    std::map<std::string, CClassID, std::less<>> m_names;
    std::map<CClassID, SharedSlot> m_shared;
    KPLCreatorFn m_defaultCreator = nullptr;
    // Threads waiting for a shared instance that another thread is making.
    std::mutex m_creationMutex;
    std::condition_variable m_creationDone;
};

class CKPLClassFactory : public CKPLClassFactoryBase {
public:
    CKPLClassFactory();
    ~CKPLClassFactory() override;
};

}  // namespace KPL
