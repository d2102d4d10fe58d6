// The SDK root object: the session and the class factory of everything made
// from it. It owns the temporary and cache directories, the temporary-store
// limits, the interned-name and decompressed-image caches, the interpreter
// pool and the registries of live pages and form caches that flushCaches
// reaches. The tool makes one with two empty directories and zero limits.
//
// Threads: every operation may be called from any thread.
// Errors: place "tulnorvo\\tulnorvo". Before initialisation has finished,
// every session and factory operation is error 2.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplobject.h"
#include "kplsession.h"

namespace TulnOrvo {

class ITulnOrvo : public virtual KPL::ISession, public virtual KPL::IKPLClassFactory {
public:
    // Zero in a field keeps the session's default for it (250 MiB, 10 GiB, 4096).
    struct TempStoreLimits {
        uint64_t memoryLimit = 0;  // bytes of temporary-store blocks held in memory, at most 32 GiB
        uint64_t diskLimit = 0;    // bytes allowed on disk, at most 256 GiB
        uint32_t blockSize = 0;    // bytes per block
    };
    static constexpr uint64_t kMaxMemoryLimit = 0x800000000ull;
    static constexpr uint64_t kMaxDiskLimit = 0x4000000000ull;

    // Lets go of memory: every registered page's cached content (pages that
    // were edited or have no source keep theirs), every registered form
    // cache, the decompressed-image cache and the idle shape blocks. Interned
    // names stay.
    virtual void flushCaches() = 0;
    // Drops the cached image decompressors of the source with this unique
    // identifier (its images' owner key) and every cached image; error 16 for 0.
    virtual void flushCachesForSource(uint64_t sourceId) = 0;

    // A root object over the given directories (UTF-8, either may be empty:
    // a fresh private folder under $TMPDIR, else /tmp, in "tulnorvo", and
    // "TulnOrvo" under $XDG_CACHE_HOME, else ~/.cache) and limits. Errors 16
    // (limits out of range), 118 (a given directory missing), 99 (a directory
    // that cannot be made), 2.
    static KPL::shared_ptr<ITulnOrvo> create(std::string_view tempDirectory, std::string_view cacheDirectory,
                                             const TempStoreLimits& limits);
};

}  // namespace TulnOrvo
