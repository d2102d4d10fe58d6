// The SDK root object.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "csession.h"
#include "dombase.h"
#include "domspanshape.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kpltime.h"
#include "pdfmetadatastorage.h"
#include "kplmessage.h"
#include "kplopenfiles.h"
#include "kplplatform.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "pdfinputjob.h"
#include "rendererinks.h"
#include "spotinks.h"
#include "transform.h"
#include "tulnpdfjob.h"
#include "tulnrenderpool.h"
#include "tulnorvoimpl.h"
#include "tulnpage.h"
#include "xpsinglobal.h"

namespace TulnOrvo {

namespace {

// Builds and tears down the root object, which acts as class factory and session at once. The
// constructor reads the environment settings; init then makes the meta factory, registers the
// classes, settles the directories, creates the inner session and binds the pool to it, in an
// order where later steps use the results of earlier ones. Session calls are forwarded to the
// inner session and factory calls to the base class, and both fail with KPL_ERR_UNDEFINED until
// init has come far enough. Pages and form caches register themselves so that flushCaches can
// reach them.
const char* const kPlace = "tulnorvo\\tulnorvo";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

using SpinGuard = std::lock_guard<KPL::CKPLSpinLock>;

}  // namespace

// --- Environment -----------------------------------------------------------------------------

bool isEnvironmentSwitchOn(const char* name) {
    // The content does not matter: a value of "0" switches it on as well.
    const KPL::KPLSysString v = kplGetEnv(name);
    return !v.empty() && v.size() <= 260;
}

// Writes value only on success, so callers keep their defaults otherwise. " +12" gives 12, while
// "12 ", "0", "-3" and "12MB" are refused.
bool readEnvironmentNumber(const char* name, uint64_t& value) {
    const KPL::KPLSysString v = kplGetEnv(name);
    if (v.empty() || v.size() > 260) return false;
    const std::string text(v.data(), v.size());
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') return false;  // never positive
    if (*p == '+') ++p;
    // strtoull would skip white space and accept a sign of its own, so without this test "+-5"
    // would pass and wrap to a huge number.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(p, &end, 10);
    if (errno == ERANGE || *end != '\0' || n == 0) return false;
    value = n;
    return true;
}

// --- Construction and destruction ------------------------------------------------------------

CTulnOrvo::CTulnOrvo() : m_pool(KPL::makeObject<CTulnPool>()) {
    setOpenSourceFileTracking(!isEnvironmentSwitchOn("QV_IGNORE_INPUT_OPENED_FILE_CHECK"));
    uint64_t n = 0;
    // The setting counts MiB and the shift by 20 turns it into bytes: 64 becomes 67108864. A
    // number above UINT64_MAX >> 20 would lose its high bits in the shift, so it becomes the
    // largest limit instead.
    if (readEnvironmentNumber("DECOMPRESSOR_CACHE_SIZE_MB", n))
        m_imageCache.setCostLimit(n > (UINT64_MAX >> 20) ? UINT64_MAX : n << 20);
    if (readEnvironmentNumber("DECOMPRESSOR_CACHE_MAX_ENTRIES", n)) m_imageCache.setCountLimit(n);
    // Capped and not just cast: 4294967296 cut to 32 bits would become 0.
    if (readEnvironmentNumber("ORVO_MIMUMUM_IMAGE_CACHE_REQUESTS_BEFORE_CACHING", n))
        m_minimumRequests = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
    // Paired with globalFinalizeXPSin_v1 in the destructor.
    KPL::globalInitializeXPSin_v1();
    // The bridge's recombined separations mark their spots with the page's inks.
    KPL::setTulnSpotInkFinder(&CRendererInkQueries::pageInkColorants);
}

CTulnOrvo::~CTulnOrvo() {
    // Wrappers still lent share ownership of the pool, so dropping m_pool alone might not end it.
    // The explicit reset makes it stop keeping instances while the session is still there.
    if (m_pool) m_pool->reset();
    KPL::flushShapePool();
    m_session.reset();
    // Objects the factory keeps (shared instances) go before the factory's state.
    clearSharedInstances();
    // The process-wide render pool ends with the meta factory; the class factory
    // sits beneath the bridge, so the root that owns the factory ends the pool.
    KPL::destroyTulnPool();
    m_metaFactory.reset();
    // A directory the caller named is left alone. The removal works on an empty directory only, so
    // one that still has files in it stays, and the result is ignored.
    if (m_tempCreatedHere && !m_tempDirectory.empty()) kplRemoveDirectory(m_tempDirectory);
    KPL::globalFinalizeXPSin_v1();
    m_imageCache.clear();
    m_requestCounts.clear();
}

KPL::shared_ptr<ITulnOrvo> ITulnOrvo::create(std::string_view tempDirectory, std::string_view cacheDirectory,
                                             const TempStoreLimits& limits) {
    KPL::shared_ptr<CTulnOrvo> root = KPL::makeObject<CTulnOrvo>();
    // If init throws, the smart pointer releases the partly built root and the destructor runs on
    // whatever had been made, which is why it must cope with a missing session or meta factory.
    root->init(tempDirectory, cacheDirectory, limits);
    return root;
}

void CTulnOrvo::init(std::string_view tempDirectory, std::string_view cacheDirectory, const TempStoreLimits& limits) {
    // m_metaFactory doubles as the mark that init has run. Limits refused below leave it unset, so
    // init can be called again; an error thrown after it is set makes any later call fail here.
    if (m_metaFactory) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (limits.diskLimit > kMaxDiskLimit || limits.memoryLimit > kMaxMemoryLimit)
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_limits = limits;
    // The meta factory starts the process-wide thread pool; the root is its own factory.
    m_metaFactory.reset(KPL::createMetaFactory());
    if (!m_metaFactory) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Must come before the registrations, because registerClass refuses through requireFactory
    // while this is false.
    m_factoryReady = true;
    KPL::registerFoundationClasses(this);
    KPL::registerStreamClasses(this);
    KPL::registerDOMClasses(this);
    KPL::registerFontLibrary(this);
    KPL::registerXPSInputClassNames(this);
    KPL::registerXPSInputClasses(this);
    registerTransformClasses(this);
    registerClass(IPDFInputJob::classID, &KPL::createPDFInputJob);
    registerClass(KPL::IKPLTime::classID, &KPL::createKPLTime);
    registerClass(KPL::CPDFMetadataStorage::classID, &KPL::createPDFMetadataStorage);
    // Needed before createSession, which gives m_tempDirectory to the first session.
    m_tempDirectory = settleTempDirectory(tempDirectory, m_tempCreatedHere);
    m_cacheDirectory = settleCacheDirectory(cacheDirectory);
    // The settled cache directory ends in '/', so a plain append makes the path: "/x/TulnOrvo/"
    // gives "/x/TulnOrvo/FontMap".
    m_fontMapPath = m_cacheDirectory + "FontMap";
    // m_session is still null during this call, so this session takes m_tempDirectory; sessions
    // made later share its store and directory.
    m_session = createSession();
    m_pool->init(m_session);
}

KPL::shared_ptr<KPL::ISession> CTulnOrvo::createSession() {
    KPL::shared_ptr<KPL::IKPLObject> made;
    // The qualified call goes straight to the base class and names the root as the factory for the
    // new object.
    CKPLClassFactoryBase::createInstance(made, KPL::CSession::classID(), nullptr, this);
    if (!made) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::CSession> session = KPL::objectCast<KPL::CSession>(std::move(made));
    if (!session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    session->setClassFactory(this);
    session->setTempStoreSettings(m_limits.memoryLimit, m_limits.diskLimit, m_limits.blockSize);
    // The directory is read from the inner session and not from m_tempDirectory, so a later
    // setTempDirectory on the root also reaches sessions made after it.
    if (m_session) {
        session->setTempStore(m_session->getTempStore());
        KPL::KPLSysString dir;
        if (!m_session->getTempDirectory(dir)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (!session->setTempDirectory(dir)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    } else if (!session->setTempDirectory(m_tempDirectory)) {
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    return session;
}

// --- Registries and flushing -------------------------------------------------------------------

void CTulnOrvo::registerPage(IPage* page) {
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    SpinGuard l(m_pagesLock);
    // The set holds bare pointers and keeps no page alive. Inserting a page twice leaves one
    // entry, so a single unregisterPage removes it.
    m_pages.insert(page);
}

void CTulnOrvo::unregisterPage(IPage* page) {
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    SpinGuard l(m_pagesLock);
    m_pages.erase(page);
}

void CTulnOrvo::registerFormCache(IFormCache* cache) {
    if (!cache) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    SpinGuard l(m_formCachesLock);
    m_formCaches.insert(cache);
}

void CTulnOrvo::unregisterFormCache(IFormCache* cache) {
    if (!cache) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    SpinGuard l(m_formCachesLock);
    m_formCaches.erase(cache);
}

// Each block releases its lock before the next one is taken, so this method never holds two of
// these locks together.
void CTulnOrvo::flushCaches() {
    {
        // A page unregisters before it lets go of anything, so every page here is whole.
        SpinGuard l(m_pagesLock);
        for (IPage* page : m_pages) page->flushContent();
    }
    {
        SpinGuard l(m_formCachesLock);
        // With the lock held through the loop, unregisterFormCache on another thread waits, so a
        // cache cannot leave the set between being found and being flushed.
        for (IFormCache* cache : m_formCaches) cache->flush();
    }
    {
        KPL::CKPLLock l(m_imageCacheLock);
        m_imageCache.clear();
        // The counts go with the images, so each key is counted from zero again.
        m_requestCounts.clear();
    }
    KPL::flushShapePool();
}

void CTulnOrvo::flushCachesForSource(uint64_t sourceId) {
    // Zero would become a null owner key in the cast below.
    if (sourceId == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A PDF source's images carry its unique identifier as their owner key.
    discardCachedImages(reinterpret_cast<const void*>(uintptr_t(sourceId)));
}

// --- Session side ------------------------------------------------------------------------------

KPL::ISession& CTulnOrvo::session() const {
    // Null until init has stored the first session, and again once the destructor has released it.
    if (!m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return *m_session;
}

KPL::CClassID CTulnOrvo::getSessionClassID() const { return session().getSessionClassID(); }
// The root is its own factory for life, so replacing it is refused whatever the argument.
void CTulnOrvo::setClassFactory(KPL::IKPLClassFactory*) { fail(KPL::KPL_ERR_UNDEFINED, __LINE__); }
KPL::IKPLClassFactory* CTulnOrvo::getClassFactory() const {
    // The static_cast selects the factory base among the several bases of this object; the
    // const_cast is needed because a const method has to return a mutable pointer.
    return const_cast<KPL::IKPLClassFactory*>(static_cast<const KPL::IKPLClassFactory*>(this));
}
KPL::shared_ptr<KPL::IMessageHandler> CTulnOrvo::getMessageHandler() { return session().getMessageHandler(); }
KPL::shared_ptr<KPL::ILiteMessageHandler> CTulnOrvo::getLiteMessageHandler() {
    return session().getLiteMessageHandler();
}
// Changes the inner session only. m_tempDirectory keeps the path init settled, and that is the one
// the destructor may remove.
bool CTulnOrvo::setTempDirectory(std::string_view path) { return session().setTempDirectory(path); }
bool CTulnOrvo::getTempDirectory(KPL::KPLSysString& path) const { return session().getTempDirectory(path); }
KPL::shared_ptr<KPL::IKPLTempStore> CTulnOrvo::getTempStore() { return session().getTempStore(); }
void CTulnOrvo::setTempStoreSettings(uint64_t memoryLimit, uint64_t diskLimit, uint32_t blockSize) {
    session().setTempStoreSettings(memoryLimit, diskLimit, blockSize);
}
KPL::CTempStoreSettings CTulnOrvo::getTempStoreSettings() const { return session().getTempStoreSettings(); }
void CTulnOrvo::setTempStore(const KPL::shared_ptr<KPL::IKPLTempStore>& store) { session().setTempStore(store); }
// m_cacheDirectory and m_fontMapPath do not follow this change.
bool CTulnOrvo::setCacheDirectory(std::string_view path) { return session().setCacheDirectory(path); }
bool CTulnOrvo::getCacheDirectory(KPL::KPLSysString& path) const { return session().getCacheDirectory(path); }

// --- Factory side ------------------------------------------------------------------------------

void CTulnOrvo::requireFactory() const {
    if (!m_factoryReady) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

bool CTulnOrvo::registerClass(const KPL::CClassID& id, KPL::KPLCreatorFn creator) {
    requireFactory();
    return CKPLClassFactoryBase::registerClass(id, creator);
}
void CTulnOrvo::setDefaultCreator(KPL::KPLCreatorFn creator) {
    requireFactory();
    CKPLClassFactoryBase::setDefaultCreator(creator);
}
bool CTulnOrvo::registerClassName(std::string_view name, const KPL::CClassID& id) {
    requireFactory();
    return CKPLClassFactoryBase::registerClassName(name, id);
}
bool CTulnOrvo::registerClassName(std::string_view name, const KPL::CClassID& id, bool replace) {
    requireFactory();
    return CKPLClassFactoryBase::registerClassName(name, id, replace);
}
bool CTulnOrvo::getClassIDFromName(std::string_view name, KPL::CClassID& out) const {
    requireFactory();
    return CKPLClassFactoryBase::getClassIDFromName(name, out);
}
bool CTulnOrvo::createInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id,
                               const KPL::CClassParams* record) {
    requireFactory();
    return CKPLClassFactoryBase::createInstance(out, id, record, this);
}
bool CTulnOrvo::createInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id,
                               const KPL::CClassParams* record, KPL::IKPLClassFactory* factory) {
    requireFactory();
    // The factory is passed on as given, null included; the root is not put in its place here.
    return CKPLClassFactoryBase::createInstance(out, id, record, factory);
}
void CTulnOrvo::registerSharedClass(const KPL::CClassID& id) {
    requireFactory();
    CKPLClassFactoryBase::registerSharedClass(id);
}
void CTulnOrvo::setSharedInstance(const KPL::CClassID& id, const KPL::shared_ptr<KPL::IKPLObject>& object) {
    requireFactory();
    CKPLClassFactoryBase::setSharedInstance(id, object);
}
bool CTulnOrvo::getSharedInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id) {
    requireFactory();
    return CKPLClassFactoryBase::getSharedInstance(out, id);
}

}  // namespace TulnOrvo
