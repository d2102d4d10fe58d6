// The process-wide cache of Little CMS profile and transform handles that the
// interpreter's colour management shares between its contexts: profiles keyed
// by the hash of their bytes, transforms by the hash of their parameters, each
// bounded and evicted least recently used first. Separate from the colour
// manager's own caches.
//
// Limits, read when a manager is made: "Q_PROFILE_CACHE_SIZE_MB" (bytes of
// profiles, in MiB, default 50) and "Q_TRANSFORM_CACHE_COUNT" (transforms,
// default 50); a value counts only when it is wholly numeric and above 0.
//
// No entry point raises an error: failures come back as null.
#pragma once

#include <cstdint>

#include "kplcache.h"
#include "kpllock.h"
#include "kplrcobject.h"
#include "kplstring.h"

namespace KPL {

class CLCMSCachedProfile : public IRCObject {
public:
    CLCMSCachedProfile(void* handle, uint64_t hash, const char* name);
    ~CLCMSCachedProfile() override;
    CLCMSCachedProfile(const CLCMSCachedProfile&) = delete;
    CLCMSCachedProfile& operator=(const CLCMSCachedProfile&) = delete;

    // The cmsHPROFILE; callers call Little CMS with it themselves.
    void* getHandle() const noexcept { return m_handle; }
    uint64_t getHash() const noexcept { return m_hash; }
    const KPLSysString& getName() const noexcept { return m_name; }

private:
    void* m_handle;
    uint64_t m_hash;
    KPLSysString m_name;
};

class CLCMSCachedTransform : public IRCObject {
public:
    explicit CLCMSCachedTransform(void* handle) : m_handle(handle) {}
    ~CLCMSCachedTransform() override;
    CLCMSCachedTransform(const CLCMSCachedTransform&) = delete;
    CLCMSCachedTransform& operator=(const CLCMSCachedTransform&) = delete;

    // The cmsHTRANSFORM.
    void* getHandle() const noexcept { return m_handle; }

private:
    void* m_handle;
};

class CLCMSCacheManager {
public:
    // Reads the two limits from the environment.
    CLCMSCacheManager();
    ~CLCMSCacheManager();
    CLCMSCacheManager(const CLCMSCacheManager&) = delete;
    CLCMSCacheManager& operator=(const CLCMSCacheManager&) = delete;

    // The entry points, on the process-wide manager.
    // The profile for these bytes, opened on first use; null when Little CMS
    // refuses them. A later open under another name keeps the first name.
    static shared_ptr<CLCMSCachedProfile> openProfileFromMem(const char* name, const void* bytes, uint32_t length);
    // A cached profile first opened under exactly this name (the smallest
    // hash among several), or null.
    static shared_ptr<CLCMSCachedProfile> findProfile(const char* name);
    // The transform for these parameters, built on first use, or null. Without
    // an output profile the input must be a device link.
    static shared_ptr<CLCMSCachedTransform> createTransform(const shared_ptr<CLCMSCachedProfile>& input,
                                                            uint32_t inputFormat,
                                                            const shared_ptr<CLCMSCachedProfile>& output,
                                                            uint32_t outputFormat, uint32_t intent, uint32_t flags);
    static CLCMSCacheManager& global();

    // The same on this manager.
    shared_ptr<CLCMSCachedProfile> openProfile(const char* name, const void* bytes, uint32_t length);
    shared_ptr<CLCMSCachedProfile> findProfileNamed(const char* name);
    shared_ptr<CLCMSCachedTransform> transform(const shared_ptr<CLCMSCachedProfile>& input, uint32_t inputFormat,
                                               const shared_ptr<CLCMSCachedProfile>& output, uint32_t outputFormat,
                                               uint32_t intent, uint32_t flags);

    // The key of a transform: the hashes and words in order, the output hash
    // left out when there is no output profile.
    static uint64_t transformKey(uint64_t inputHash, uint32_t inputFormat, const uint64_t* outputHash,
                                 uint32_t outputFormat, uint32_t intent, uint32_t flags) noexcept;

    // Diagnostics for the tests.
    uint64_t getProfileCostLimit() const { return m_profiles.getCostLimit(); }
    uint64_t getTransformCostLimit() const { return m_transforms.getCostLimit(); }
    uint64_t getProfileCount() const { return m_profiles.getCount(); }
    uint64_t getTransformCount() const { return m_transforms.getCount(); }
    uint64_t getProfilesOpened() const noexcept { return m_profilesOpened; }
    uint64_t getTransformsBuilt() const noexcept { return m_transformsBuilt; }
    bool holdsTransform(uint64_t key) const { return m_transforms.contains(key); }

private:
    CKPLCache<shared_ptr<CLCMSCachedProfile>> m_profiles;
    CKPLCache<shared_ptr<CLCMSCachedTransform>> m_transforms;
    CKPLCriticalSection* m_lcmsLock;
    uint64_t m_profilesOpened = 0;
    uint64_t m_transformsBuilt = 0;
};

}  // namespace KPL
