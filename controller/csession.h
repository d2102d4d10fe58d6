// The foundation's session class, which the SDK root object makes through its
// class factory (class identifier CSession::classID()) and forwards to.
#pragma once

#include "kpllock.h"
#include "kplobject.h"
#include "kplsession.h"

namespace KPL {

class CSession : public ISession, public IKPLObject {
public:
    // BE1D3CA8 6C6E46EE A9FF2D08 0C883055.
    static const CClassID& classID();

    explicit CSession(IKPLClassFactory* factory = nullptr);
    // A session whose temporary store comes from the maker (null: from the
    // factory's temporary store class) with the given settings.
    CSession(IKPLClassFactory* factory, KPLTempStoreMaker tempStoreMaker, const CTempStoreSettings& settings);
    ~CSession() override;

    // Replaces the maker of the temporary store (null: the factory's class);
    // the current store is kept until the settings change.
    void setTempStoreMaker(KPLTempStoreMaker maker);

    // IKPLObject: a session has no creation record and is not cloned.
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    CClassID getSessionClassID() const override { return classID(); }
    void setClassFactory(IKPLClassFactory* factory) override;
    IKPLClassFactory* getClassFactory() const override;
    shared_ptr<IMessageHandler> getMessageHandler() override;
    shared_ptr<ILiteMessageHandler> getLiteMessageHandler() override;
    bool setTempDirectory(std::string_view path) override;
    bool getTempDirectory(KPLSysString& path) const override;
    shared_ptr<IKPLTempStore> getTempStore() override;
    void setTempStoreSettings(uint64_t memoryLimit, uint64_t diskLimit, uint32_t blockSize) override;
    CTempStoreSettings getTempStoreSettings() const override;
    void setTempStore(const shared_ptr<IKPLTempStore>& store) override;
    bool setCacheDirectory(std::string_view path) override;
    bool getCacheDirectory(KPLSysString& path) const override;

private:
    mutable CKPLCriticalSection m_lock;
    IKPLClassFactory* m_factory;
    shared_ptr<IMessageHandler> m_messages;
    shared_ptr<ILiteMessageHandler> m_lite;
    KPLSysString m_tempDir;
    KPLSysString m_cacheDir;
    CTempStoreSettings m_settings;
    KPLTempStoreMaker m_tempStoreMaker = nullptr;
    shared_ptr<IKPLTempStore> m_tempStore;
};

}  // namespace KPL
