// The SDK root object: its own class factory, the inner session it forwards
// the session side to, the name cache, the decompressed-image cache, the
// directories, the interpreter pool and the page and form-cache registries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "domdvformcache.h"
#include "fontfinder.h"
#include "kplcache.h"
#include "kplclassfactory.h"
#include "kpllock.h"
#include "pdfnamecache.h"
#include "tulnimageservices.h"
#include "tulnorvo.h"
#include "tulnpool.h"

namespace TulnOrvo {

class IPage;

class CTulnOrvo : public ITulnOrvo,
                  public KPL::CKPLClassFactoryBase,
                  public CCachedNameProvider,
                  public IFormCacheRegistry,
                  public IImageCacheProvider,
                  public ITulnFontFinder {
public:
    static constexpr uint64_t kImageCacheCostLimit = 0x12C00000;  // 300 MiB
    static constexpr uint64_t kImageCacheCountLimit = 512;
    static constexpr uint32_t kMinimumRequestsBeforeCaching = 5;
    static constexpr uint32_t kMaxTempDirectoryTries = 100;

    // Reads the environment settings (step A of the construction).
    CTulnOrvo();
    ~CTulnOrvo() override;

    // Once: error 2 on a second call.
    void init(std::string_view tempDirectory, std::string_view cacheDirectory, const TempStoreLimits& limits);

    // ITulnOrvo
    void flushCaches() override;
    void flushCachesForSource(uint64_t sourceId) override;

    // ITulnFontFinder: the fonts installed on the machine (OpenType, TrueType and collections in the
    // font folders), known by their PostScript and full names through the font map file in the cache
    // directory, which the first query brings up to date. Error 115 for a name no installed face has.
    void findFont(std::string_view name, KPL::shared_ptr<KPL::IDOMFontSource>& source, uint32_t& index) override;
    bool hasFont(std::string_view name);
    // Brings the font map file up to date once per root object (error 2 before init).
    void ensureFontMapReady();
    // The font map path, the map made ready first.
    std::string getFontMapPath();

    // ISession: forwarded to the inner session (error 2 before there is one).
    KPL::CClassID getSessionClassID() const override;
    void setClassFactory(KPL::IKPLClassFactory* factory) override;  // always error 2
    KPL::IKPLClassFactory* getClassFactory() const override;        // this root object
    KPL::shared_ptr<KPL::IMessageHandler> getMessageHandler() override;
    KPL::shared_ptr<KPL::ILiteMessageHandler> getLiteMessageHandler() override;
    bool setTempDirectory(std::string_view path) override;
    bool getTempDirectory(KPL::KPLSysString& path) const override;
    KPL::shared_ptr<KPL::IKPLTempStore> getTempStore() override;
    void setTempStoreSettings(uint64_t memoryLimit, uint64_t diskLimit, uint32_t blockSize) override;
    KPL::CTempStoreSettings getTempStoreSettings() const override;
    void setTempStore(const KPL::shared_ptr<KPL::IKPLTempStore>& store) override;
    bool setCacheDirectory(std::string_view path) override;
    bool getCacheDirectory(KPL::KPLSysString& path) const override;

    // IKPLClassFactory: error 2 before init has made the factory.
    bool registerClass(const KPL::CClassID& id, KPL::KPLCreatorFn creator) override;
    void setDefaultCreator(KPL::KPLCreatorFn creator) override;
    bool registerClassName(std::string_view name, const KPL::CClassID& id) override;
    bool registerClassName(std::string_view name, const KPL::CClassID& id, bool replace) override;
    bool getClassIDFromName(std::string_view name, KPL::CClassID& out) const override;
    // New objects belong to the root object unless another factory is named.
    bool createInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id,
                        const KPL::CClassParams* record) override;
    bool createInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id,
                        const KPL::CClassParams* record, KPL::IKPLClassFactory* factory) override;
    void registerSharedClass(const KPL::CClassID& id) override;
    void setSharedInstance(const KPL::CClassID& id, const KPL::shared_ptr<KPL::IKPLObject>& object) override;
    bool getSharedInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id) override;
    ICachedNameProvider* getCachedNameProvider() override { return CCachedNameProvider::getCachedNameProvider(); }

    // Pages made from a source and form caches register while they live
    // (error 2 for null); flushCaches reaches them.
    void registerPage(IPage* page);
    void unregisterPage(IPage* page);
    void registerFormCache(IFormCache* cache) override;
    void unregisterFormCache(IFormCache* cache) override;

    // The interpreter pool of the image decompressor.
    CTulnPool& getTulnPool() { return *m_pool; }
    // A new session sharing the root's temporary store and temporary directory.
    KPL::shared_ptr<KPL::ISession> createSession();

    // The decompressed-image cache (cost: bytes of decoded samples) and its
    // settings; its users hold the image-cache lock around each request.
    KPL::CKPLCache<KPL::shared_ptr<KPL::IRCObject>>& getImageCache() { return m_imageCache; }
    KPL::CKPLCriticalSection& getImageCacheLock() { return m_imageCacheLock; }
    uint32_t getMinimumRequestsBeforeCaching() const { return m_minimumRequests; }
    // IImageCacheProvider: decompressors and cached images through the image cache.
    KPL::shared_ptr<IPDFImageDecompressor> getPDFImageDecompressor(const KPL::IDOMPDFImage::Data& record) override;
    KPL::shared_ptr<ICachedImage> getCachedImage(uint64_t key, const KPL::shared_ptr<KPL::IDOMImage>& source,
                                                 bool cacheImmediately) override;
    // Drops the decompressors of the source (its images' sourceReference) and
    // every cached image; error 16 for null.
    void discardCachedImages(const void* ownerKey);
    // How often each cached-image key was asked for (under the image-cache lock).
    std::map<uint64_t, uint64_t>& getRequestCounts() { return m_requestCounts; }
    // The decoded row counts of PDF image data by structural hash, kept so
    // that data decoded in process are counted once (and warned about once).
    bool findDecodedRows(uint64_t hash, uint32_t& rows);
    // As findDecodedRows, waiting while another thread counts the same data;
    // false when the caller is to count them (it then adds the count, or
    // gives the claim back with releaseDecodedRows), so that data many
    // threads ask for at once are inflated once.
    bool findOrClaimDecodedRows(uint64_t hash, uint32_t& rows);
    void releaseDecodedRows(uint64_t hash);
    // False when the hash was known already (its first count is kept).
    bool addDecodedRows(uint64_t hash, uint32_t rows);

    // The directories as settled by init: the temporary directory (no trailing
    // '/') and whether init made it, the cache directory (ending in '/'), and
    // the path of the font map file in it.
    const std::string& tempDirectory() const { return m_tempDirectory; }
    bool tempDirectoryCreatedHere() const { return m_tempCreatedHere; }
    const std::string& cacheDirectory() const { return m_cacheDirectory; }
    const std::string& fontMapPath() const { return m_fontMapPath; }
    const TempStoreLimits& tempStoreLimits() const { return m_limits; }

protected:
    KPL::IKPLClassFactory* creatorFactory() override { return this; }

private:
    void requireFactory() const;
    KPL::ISession& session() const;

    std::set<IPage*> m_pages;
    mutable KPL::CKPLSpinLock m_pagesLock;
    std::set<IFormCache*> m_formCaches;
    mutable KPL::CKPLSpinLock m_formCachesLock;
    std::unique_ptr<KPL::IKPLMetaFactory> m_metaFactory;
    bool m_factoryReady = false;
    KPL::shared_ptr<KPL::ISession> m_session;
    std::string m_tempDirectory;
    bool m_tempCreatedHere = false;
    std::string m_cacheDirectory;
    TempStoreLimits m_limits;
    // Shared with the wrappers it lends, which may outlive the root.
    KPL::shared_ptr<CTulnPool> m_pool;
    KPL::CKPLCriticalSection m_imageCacheLock;
    KPL::CKPLCache<KPL::shared_ptr<KPL::IRCObject>> m_imageCache{kImageCacheCostLimit, kImageCacheCountLimit};
    uint32_t m_minimumRequests = kMinimumRequestsBeforeCaching;
    std::map<uint64_t, uint64_t> m_requestCounts;
    std::mutex m_decodedRowsLock;
    std::unordered_map<uint64_t, uint32_t> m_decodedRows;
    std::set<uint64_t> m_countingRows;  // being counted
    std::condition_variable m_decodedRowsCounted;
    std::string m_fontMapPath;
    KPL::CKPLCriticalSection m_fontMapLock;
    bool m_fontMapReady = false;
};

// The root's settings from the environment: a value longer than 260
// characters counts as unset; a number is taken only when the whole value is
// a positive decimal integer (leading white space and a sign allowed).
bool readEnvironmentNumber(const char* name, uint64_t& value);
bool isEnvironmentSwitchOn(const char* name);

// The directory helpers (UTF-8 paths with '/').
// TMPDIR when set and not empty, else "/tmp".
KPL::KPLSysString kplGetTempPath();
// Creates the directory and missing parents (three attempts); true when it exists afterwards.
bool kplCreateDirectoryRecursive(const std::string& path);
// Removes an empty directory; an empty path does nothing. Whether it was removed.
bool kplRemoveDirectory(const std::string& path);
// The temporary directory of a root object (created here, or the given one)
// and the cache directory (ending in '/'); the errors of the root's init.
std::string settleTempDirectory(std::string_view given, bool& createdHere);
std::string settleCacheDirectory(std::string_view given);

}  // namespace TulnOrvo
