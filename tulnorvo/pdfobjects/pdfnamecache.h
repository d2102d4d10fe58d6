// The name cache of the SDK root object: one shared, non-executable name
// object per text. The root object derives from this class beside its class
// factory, so that name creators find it by casting the factory.
#pragma once

#include <string_view>

#include "kplhashtable.h"
#include "kpllock.h"
#include "pdfobjects.h"

namespace TulnOrvo {

class CCachedNameProvider : public virtual ICachedNameProvider {
public:
    // Thread-safe; names stay cached for the provider's life.
    KPL::shared_ptr<IPDFName> getName(std::string_view text) override;

protected:
    CCachedNameProvider() = default;
    ~CCachedNameProvider() override = default;

private:
    KPL::CKPLCriticalSection m_lock;
    KPL::CHashTable<KPL::KPLSysString, KPL::shared_ptr<IPDFName>> m_names;
};

}  // namespace TulnOrvo
