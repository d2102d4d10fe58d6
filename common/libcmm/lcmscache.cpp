// The process-wide Little CMS profile and transform cache.
#include "kpllcmscache.h"

#include <lcms2.h>

#include <map>
#include <mutex>

#include "kplcolormanager.h"
#include "kplhash.h"
#include "kplplatform.h"

namespace KPL {

namespace {

// The first limit is in megabytes of profile data, the second a plain number of transforms,
// because each profile is added with its byte length and each transform with a weight of 1.
constexpr uint64_t kDefaultProfileMB = 50;
constexpr uint64_t kDefaultTransforms = 50;

uint64_t envLimit(const char* name, uint64_t fallback) {
    int v = 0;
    // Zero, a negative number or an unreadable setting falls back to the default, so the variables
    // can resize the caches but not set a limit of 0. The default of 50 MB becomes 52428800 bytes.
    if (kplGetEnvInt(name, v) && v > 0) return uint64_t(v);
    return fallback;
}

}  // namespace

// Takes over the handle, which the destructor closes. A null name is kept as an empty one, which
// findProfileNamed cannot find because it refuses empty names.
CLCMSCachedProfile::CLCMSCachedProfile(void* handle, uint64_t hash, const char* name)
    : m_handle(handle), m_hash(hash), m_name(name ? name : "") {}

CLCMSCachedProfile::~CLCMSCachedProfile() {
    if (m_handle) cmsCloseProfile(static_cast<cmsHPROFILE>(m_handle));
}

CLCMSCachedTransform::~CLCMSCachedTransform() {
    if (m_handle) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_handle));
}

CLCMSCacheManager::CLCMSCacheManager()
    : m_profiles(envLimit("Q_PROFILE_CACHE_SIZE_MB", kDefaultProfileMB) * 1048576ull),
      m_transforms(envLimit("Q_TRANSFORM_CACHE_COUNT", kDefaultTransforms)),
      m_lcmsLock(&getLcmsLock()) {}

CLCMSCacheManager::~CLCMSCacheManager() {
    // Transforms first: they were built from the cached profiles.
    m_transforms.clear();
    m_profiles.clear();
}

CLCMSCacheManager& CLCMSCacheManager::global() {
    static CLCMSCacheManager manager;
    return manager;
}

namespace {
// Made before main so that the limits are read once, at start.
[[maybe_unused]] const CLCMSCacheManager& g_startManager = CLCMSCacheManager::global();
}  // namespace

shared_ptr<CLCMSCachedProfile> CLCMSCacheManager::openProfileFromMem(const char* name, const void* bytes,
                                                                     uint32_t length) {
    return global().openProfile(name, bytes, length);
}

shared_ptr<CLCMSCachedProfile> CLCMSCacheManager::findProfile(const char* name) {
    return global().findProfileNamed(name);
}

shared_ptr<CLCMSCachedTransform> CLCMSCacheManager::createTransform(const shared_ptr<CLCMSCachedProfile>& input,
                                                                    uint32_t inputFormat,
                                                                    const shared_ptr<CLCMSCachedProfile>& output,
                                                                    uint32_t outputFormat, uint32_t intent,
                                                                    uint32_t flags) {
    return global().transform(input, inputFormat, output, outputFormat, intent, flags);
}

// The key comes from the bytes alone. Opening the same bytes under a second name returns the
// cached profile with its first name, so a search for the second name does not find it.
shared_ptr<CLCMSCachedProfile> CLCMSCacheManager::openProfile(const char* name, const void* bytes, uint32_t length) {
    if (!bytes || length == 0) return nullptr;
    uint64_t key = 0;
    hashData64(bytes, length, &key);
    shared_ptr<CLCMSCachedProfile> found;
    if (m_profiles.find(key, found)) return found;
    std::lock_guard<CKPLCriticalSection> lcms(*m_lcmsLock);
    // Another thread may have opened the same profile while this one waited for the lock; without
    // a second look it would be opened twice.
    if (m_profiles.find(key, found)) return found;
    cmsHPROFILE handle = cmsOpenProfileFromMem(bytes, length);
    // A failed open is not remembered, so the same bytes are tried again at the next call.
    if (!handle) return nullptr;
    ++m_profilesOpened;
    try {
        found = makeObject<CLCMSCachedProfile>(handle, key, name);
    } catch (...) {
        // Without the object nobody owns the handle, so it is closed by hand here.
        cmsCloseProfile(handle);
        return nullptr;
    }
    try {
        m_profiles.add(key, found, length);
    } catch (...) {
        // Not cached; the caller still gets the profile.
    }
    return found;
}

shared_ptr<CLCMSCachedProfile> CLCMSCacheManager::findProfileNamed(const char* name) {
    if (!name || !*name) return nullptr;
    // Sorting by key makes the answer independent of the cache's age order: of several profiles
    // with one name, the one with the smallest hash is returned. The map's references also keep
    // the profiles alive during the search.
    std::map<uint64_t, shared_ptr<CLCMSCachedProfile>> byKey;
    try {
        m_profiles.forEachOldestFirst(
            [&](uint64_t key, const shared_ptr<CLCMSCachedProfile>& p, uint64_t) { byKey.emplace(key, p); });
    } catch (...) {
        return nullptr;
    }
    const std::string_view wanted(name);
    for (auto& [key, p] : byKey)
        if (std::string_view(p->getName().c_str(), p->getName().size()) == wanted) return p;
    return nullptr;
}

uint64_t CLCMSCacheManager::transformKey(uint64_t inputHash, uint32_t inputFormat, const uint64_t* outputHash,
                                         uint32_t outputFormat, uint32_t intent, uint32_t flags) noexcept {
    uint64_t key = 0;
    hashValue64(inputHash, &key);
    hashValue64(inputFormat, &key);
    // A missing output is left out of the key rather than hashed as 0. The order of the values is
    // part of the key, and anything that changes the built transform has to be in it.
    if (outputHash) hashValue64(*outputHash, &key);
    hashValue64(outputFormat, &key);
    hashValue64(intent, &key);
    hashValue64(flags, &key);
    return key;
}

shared_ptr<CLCMSCachedTransform> CLCMSCacheManager::transform(const shared_ptr<CLCMSCachedProfile>& input,
                                                              uint32_t inputFormat,
                                                              const shared_ptr<CLCMSCachedProfile>& output,
                                                              uint32_t outputFormat, uint32_t intent,
                                                              uint32_t flags) {
    if (!input) return nullptr;
    // Only a device link carries both ends of a conversion in itself, so any other input needs an
    // output profile.
    if (!output && cmsGetDeviceClass(static_cast<cmsHPROFILE>(input->getHandle())) != cmsSigLinkClass)
        return nullptr;
    const uint64_t outHash = output ? output->getHash() : 0;
    const uint64_t key =
        transformKey(input->getHash(), inputFormat, output ? &outHash : nullptr, outputFormat, intent, flags);
    shared_ptr<CLCMSCachedTransform> found;
    if (m_transforms.find(key, found)) return found;
    std::lock_guard<CKPLCriticalSection> lcms(*m_lcmsLock);
    // The lock is held through the slow build, so a thread that waited for it may now find the
    // transform ready.
    if (m_transforms.find(key, found)) return found;
    cmsHTRANSFORM handle =
        cmsCreateTransform(static_cast<cmsHPROFILE>(input->getHandle()), inputFormat,
                           output ? static_cast<cmsHPROFILE>(output->getHandle()) : nullptr, outputFormat, intent,
                           flags);
    if (!handle) return nullptr;
    ++m_transformsBuilt;
    try {
        found = makeObject<CLCMSCachedTransform>(handle);
    } catch (...) {
        // As with profiles, the raw handle has no owner until the object is made.
        cmsDeleteTransform(handle);
        return nullptr;
    }
    try {
        // If adding fails, the transform is still returned; it is merely built again the next
        // time.
        m_transforms.add(key, found, 1);
    } catch (...) {
    }
    return found;
}

}  // namespace KPL
