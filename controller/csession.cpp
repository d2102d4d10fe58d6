/*
 * Keeps the services of one session behind a single lock: two message handlers and a temporary
 * store, made on first request and then kept, plus the directories and settings that go into
 * making the store. getTempStore asks the session's own maker, or the class factory when there is
 * none, and then the process-wide maker. A change of settings drops the store, so the next request
 * builds one from the new values. The factory is held as a raw pointer and must outlive the
 * session. The last function enters the foundation's classes into a factory.
 */
#include "csession.h"

#include <atomic>

#include "kplerror.h"
#include "kplfilter.h"
#include "kplmessage.h"
#include "kpltempstore.h"

namespace KPL {

namespace {
std::atomic<KPLTempStoreMaker> g_tempStoreMaker{nullptr};
const char* const kPlace = "controller\\csession";

// Ignores the record. CSession::init returns false, so the factory's createInstance succeeds for
// this class only with a null record.
shared_ptr<IKPLObject> createSessionObject(const CClassParams*, IKPLClassFactory* factory) {
    return makeObject<CSession>(factory);
}
}  // namespace

const CClassID& CSession::classID() {
    // A function-local static is built on the first call, so code that runs during static
    // initialisation can already use the identifier.
    static const CClassID id(0xBE1D3CA8, 0x6C6E46EE, 0xA9FF2D08, 0x0C883055);
    return id;
}

CSession::CSession(IKPLClassFactory* factory) : m_factory(factory) {}
CSession::CSession(IKPLClassFactory* factory, KPLTempStoreMaker tempStoreMaker, const CTempStoreSettings& settings)
    : m_factory(factory), m_settings(settings), m_tempStoreMaker(tempStoreMaker) {}

void CSession::setTempStoreMaker(KPLTempStoreMaker maker) {
    CKPLLock l(m_lock);
    m_tempStoreMaker = maker;
}
CSession::~CSession() = default;

void CSession::setClassFactory(IKPLClassFactory* factory) {
    CKPLLock l(m_lock);
    m_factory = factory;
}

IKPLClassFactory* CSession::getClassFactory() const {
    CKPLLock l(m_lock);
    return m_factory;
}

shared_ptr<IMessageHandler> CSession::getMessageHandler() {
    CKPLLock l(m_lock);
    // The handler is given the factory set at this moment; a later setClassFactory does not
    // replace a handler already made.
    if (!m_messages) m_messages = createMessageHandler(m_factory);
    return m_messages;
}

shared_ptr<ILiteMessageHandler> CSession::getLiteMessageHandler() {
    CKPLLock l(m_lock);
    if (!m_lite) m_lite = createLiteMessageHandler(m_factory);
    return m_lite;
}

bool CSession::setTempDirectory(std::string_view path) {
    if (path.empty()) return false;
    CKPLLock l(m_lock);
    m_tempDir.assign(path.data(), path.size());
    return true;
}

bool CSession::getTempDirectory(KPLSysString& path) const {
    CKPLLock l(m_lock);
    if (m_tempDir.empty()) return false;
    path = m_tempDir;
    return true;
}

shared_ptr<IKPLTempStore> CSession::getTempStore() {
    CKPLLock l(m_lock);
    if (!m_tempStore) {
        try {
            if (m_tempStoreMaker) {
                m_tempStore = m_tempStoreMaker(this, m_settings);
            } else if (m_factory) {
                CTempStoreClassParams record;
                record.directory = m_tempDir;
                record.settings = m_settings;
                m_tempStore = createInstance<IKPLTempStore>(m_factory, IKPLTempStore::classID, &record);
            }
            // Reached when the chosen source returned null; a non-panic error thrown before this
            // point skips the process-wide maker and ends in the general error below.
            if (!m_tempStore)
                if (KPLTempStoreMaker fallback = g_tempStoreMaker.load()) m_tempStore = fallback(this, m_settings);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            m_tempStore.reset();
        }
        // After a failure the member stays null, so the next call tries again from the start.
        if (!m_tempStore)
            throw CKPLError(KPL_ERR_GENERAL, kPlace, __LINE__)
                .setParameterUTF8(0, "The temporary store could not be made");
    }
    return m_tempStore;
}

void CSession::setTempStoreSettings(uint64_t memoryLimit, uint64_t diskLimit, uint32_t blockSize) {
    CKPLLock l(m_lock);
    CTempStoreSettings s = m_settings;
    if (blockSize) s.blockSize = blockSize;
    if (memoryLimit) s.memoryLimit = memoryLimit;
    if (diskLimit) s.diskLimit = diskLimit;
    // Limits are cut down to whole blocks after zero arguments have been replaced by the current
    // values. With a block size of 4096 a limit of 10000 becomes 8192; changing only the block
    // size to 3000 then makes it 6000.
    s.memoryLimit -= s.memoryLimit % s.blockSize;
    s.diskLimit -= s.diskLimit % s.blockSize;
    // Compared after rounding, so repeating the same request keeps the store. Callers that still
    // hold a dropped store keep it alive through their own pointers.
    if (s.memoryLimit != m_settings.memoryLimit || s.diskLimit != m_settings.diskLimit ||
        s.blockSize != m_settings.blockSize) {
        m_settings = s;
        m_tempStore.reset();
    }
}

CTempStoreSettings CSession::getTempStoreSettings() const {
    CKPLLock l(m_lock);
    return m_settings;
}

void CSession::setTempStore(const shared_ptr<IKPLTempStore>& store) {
    if (!store) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    CKPLLock l(m_lock);
    m_tempStore = store;
}

bool CSession::setCacheDirectory(std::string_view path) {
    if (path.empty()) return false;
    CKPLLock l(m_lock);
    m_cacheDir.assign(path.data(), path.size());
    return true;
}

bool CSession::getCacheDirectory(KPLSysString& path) const {
    CKPLLock l(m_lock);
    if (m_cacheDir.empty()) return false;
    path = m_cacheDir;
    return true;
}

void setTempStoreMaker(KPLTempStoreMaker maker) { g_tempStoreMaker.store(maker); }
KPLTempStoreMaker getTempStoreMaker() { return g_tempStoreMaker.load(); }

shared_ptr<ISession> createSession(IKPLClassFactory* factory) { return makeObject<CSession>(factory); }

void registerFoundationClasses(IKPLClassFactory* factory) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    factory->registerClass(CSession::classID(), &createSessionObject);
    factory->registerClass(messageClassID(CVDXGetMessage::kType), &CVDXGetMessage::createObject);
    registerFilterClasses(factory);
}

}  // namespace KPL
