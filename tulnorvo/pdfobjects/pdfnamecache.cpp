#include "pdfnamecache.h"

namespace TulnOrvo {

KPL::shared_ptr<IPDFName> CCachedNameProvider::getName(std::string_view text) {
    KPL::CKPLLock lock(m_lock);
    if (const KPL::shared_ptr<IPDFName>* cached = m_names.find(text)) return *cached;
    KPL::shared_ptr<IPDFName> name = IPDFName::createUncached(text, false);
    m_names.put(text, name);
    return name;
}

}  // namespace TulnOrvo
