// The name cache of the SDK root object: the shared, non-executable name
// object of each text, kept for the names used most recently (an LRU of
// kNameLimit names). The root object derives from this class beside its class
// factory; IPDFName::create then finds the cache through the factory's
// getCachedNameProvider, without a cast.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplcache.h"
#include "kplobject.h"
#include "pdfobjects.h"

namespace TulnOrvo {

class CCachedNameProvider : public virtual ICachedNameProvider, public virtual KPL::IKPLClassFactory {
public:
    static constexpr uint64_t kNameLimit = 10000;

    // Thread-safe. The cache's lock is held only for the lookup and the move
    // to the most recently used end; names are made outside it.
    KPL::shared_ptr<IPDFName> getName(std::string_view text) override;
    ICachedNameProvider* getCachedNameProvider() override { return this; }

    // The cache key of a text: hashLittle2 from two zero seeds over the whole
    // four-byte words, then over the zero-padded rest; second result high.
    static uint64_t nameKey(std::string_view text) noexcept;
    // The number of names cached now.
    uint64_t getCachedNameCount() const { return m_names.getCount(); }

protected:
    CCachedNameProvider() = default;
    ~CCachedNameProvider() override = default;

private:
    // Hits are a few hundred instructions under the lock: a spin lock keeps
    // waiting threads off the scheduler.
    KPL::CKPLCache<KPL::shared_ptr<IPDFName>, KPL::CKPLSpinLock> m_names{kNameLimit, 0};
};

}  // namespace TulnOrvo
