/*
 * Keeps what one session shares between its users: the class factory pointer, two message
 * handlers, two directories and the temporary store. The handlers and the store are made on first
 * request and handed out as shared pointers from then on. One lock per session covers these
 * fields, while the store's maker is held process-wide, outside that lock. New store settings drop
 * the current store, so the next request builds another from them.
 */
#include "kplsession.h"

#include <atomic>

#include "kplerror.h"
#include "kpllock.h"
#include "kplmessage.h"
#include "kpltempstore.h"

namespace KPL {

namespace {
// Shared by the sessions of the process, hence atomic. While it is null, getTempStore can return
// just a store given through setTempStore, and otherwise throws.
std::atomic<KPLTempStoreMaker> g_tempStoreMaker{nullptr};
const char* const kPlace = "controller\\csession";

class CSession : public ISession {
public:
    explicit CSession(IKPLClassFactory* factory) : m_factory(factory) {}

    CClassID getSessionClassID() const override { return CClassID(0x5e55101d, 0x4b1f4c2a, 0x9d3e0a17, 0x00000001); }
    void setClassFactory(IKPLClassFactory* factory) override {
        CKPLLock l(m_lock);
        m_factory = factory;
    }
    IKPLClassFactory* getClassFactory() const override {
        CKPLLock l(m_lock);
        return m_factory;
    }
    shared_ptr<IMessageHandler> getMessageHandler() override {
        CKPLLock l(m_lock);
        if (!m_messages) m_messages = createMessageHandler();
        return m_messages;
    }
    shared_ptr<ILiteMessageHandler> getLiteMessageHandler() override {
        CKPLLock l(m_lock);
        if (!m_lite) m_lite = createLiteMessageHandler();
        return m_lite;
    }
    bool setTempDirectory(std::string_view path) override {
        // An empty path is refused and the stored one kept, because an empty m_tempDir means "not
        // set" to getTempDirectory.
        if (path.empty()) return false;
        CKPLLock l(m_lock);
        m_tempDir.assign(path.data(), path.size());
        return true;
    }
    bool getTempDirectory(KPLSysString& path) const override {
        CKPLLock l(m_lock);
        if (m_tempDir.empty()) return false;
        path = m_tempDir;
        return true;
    }
    shared_ptr<IKPLTempStore> getTempStore() override {
        CKPLLock l(m_lock);
        if (!m_tempStore) {
            // The maker runs under the session's lock, so two threads asking at once end up with
            // one store.
            KPLTempStoreMaker maker = g_tempStoreMaker.load();
            if (maker) {
                try {
                    m_tempStore = maker(this, m_settings);
                } catch (const IKPLError& e) {
                    // A panic goes to the caller unchanged. Another IKPLError leaves the store
                    // null and becomes the general error below.
                    if (isPanic(e)) throw;
                    m_tempStore.reset();
                }
            }
            if (!m_tempStore)
                throw CKPLError(KPL_ERR_GENERAL, kPlace, __LINE__)
                    .setParameterUTF8(0, "The temporary store could not be made");
        }
        return m_tempStore;
    }
    void setTempStoreSettings(uint64_t memoryLimit, uint64_t diskLimit, uint32_t blockSize) override {
        CKPLLock l(m_lock);
        CTempStoreSettings s = m_settings;
        // Zero keeps the current value. The limits are then cut to whole blocks: a limit of 10000
        // with blocks of 4096 becomes 8192.
        if (blockSize) s.blockSize = blockSize;
        if (memoryLimit) s.memoryLimit = memoryLimit;
        if (diskLimit) s.diskLimit = diskLimit;
        s.memoryLimit -= s.memoryLimit % s.blockSize;
        s.diskLimit -= s.diskLimit % s.blockSize;
        // Compared after rounding, so a call that changes nothing keeps the store and its
        // contents. Callers still holding the old store keep it alive through their own pointer.
        if (s.memoryLimit != m_settings.memoryLimit || s.diskLimit != m_settings.diskLimit ||
            s.blockSize != m_settings.blockSize) {
            m_settings = s;
            m_tempStore.reset();
        }
    }
    CTempStoreSettings getTempStoreSettings() const override {
        CKPLLock l(m_lock);
        return m_settings;
    }
    void setTempStore(const shared_ptr<IKPLTempStore>& store) override {
        if (!store) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        CKPLLock l(m_lock);
        m_tempStore = store;
    }
    bool setCacheDirectory(std::string_view path) override {
        if (path.empty()) return false;
        CKPLLock l(m_lock);
        m_cacheDir.assign(path.data(), path.size());
        return true;
    }
    bool getCacheDirectory(KPLSysString& path) const override {
        CKPLLock l(m_lock);
        if (m_cacheDir.empty()) return false;
        path = m_cacheDir;
        return true;
    }

private:
    mutable CKPLCriticalSection m_lock;
    // Borrowed: the session does not delete it, so the factory must outlive its use here.
    IKPLClassFactory* m_factory;
    shared_ptr<IMessageHandler> m_messages;
    shared_ptr<ILiteMessageHandler> m_lite;
    KPLSysString m_tempDir;
    KPLSysString m_cacheDir;
    CTempStoreSettings m_settings;
    shared_ptr<IKPLTempStore> m_tempStore;
};
}  // namespace

void setTempStoreMaker(KPLTempStoreMaker maker) { g_tempStoreMaker.store(maker); }
KPLTempStoreMaker getTempStoreMaker() { return g_tempStoreMaker.load(); }

shared_ptr<ISession> createSession(IKPLClassFactory* factory) { return makeObject<CSession>(factory); }

}  // namespace KPL
