// The name cache of the SDK root object: one shared, non-executable name
// object per text. The root object derives from this class beside its class
// factory, so that name creators find it by casting the factory.
#pragma once

#include <string_view>
#include <unordered_map>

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
    struct CTextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };
    struct CTextEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    };

    KPL::CKPLCriticalSection m_lock;
    std::unordered_map<KPL::KPLSysString, KPL::shared_ptr<IPDFName>, CTextHash, CTextEqual> m_names;
};

}  // namespace TulnOrvo
