#include "pdfnamecache.h"

namespace TulnOrvo {

KPL::shared_ptr<IPDFName> CCachedNameProvider::getName(std::string_view text) {
    KPL::CKPLLock lock(m_lock);
    auto it = m_names.find(text);
    if (it != m_names.end()) return it->second;
    KPL::shared_ptr<IPDFName> name = IPDFName::createUncached(text, false);
    m_names.emplace(KPL::KPLSysString(text.data(), text.size()), name);
    return name;
}

}  // namespace TulnOrvo
