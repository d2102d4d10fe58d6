// The foundation's class factory implementation, reusable by classes (such as
// the SDK root object) that are themselves class factories.
#pragma once

#include <map>
#include <string>

#include "kpllock.h"
#include "kplobject.h"

namespace KPL {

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
    mutable CKPLCriticalSection m_lock;
    std::map<CClassID, KPLCreatorFn> m_creators;
    std::map<std::string, CClassID, std::less<>> m_names;
    std::map<CClassID, shared_ptr<IKPLObject>> m_shared;  // null entry: shared class not yet made
    KPLCreatorFn m_defaultCreator = nullptr;
    // Serialises first creation of shared instances separately from the table
    // lock, so a creator may itself use the factory.
    CKPLCriticalSection m_sharedCreateLock;
};

class CKPLClassFactory : public CKPLClassFactoryBase {
public:
    CKPLClassFactory();
    ~CKPLClassFactory() override;
};

}  // namespace KPL
