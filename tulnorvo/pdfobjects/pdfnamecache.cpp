#include "pdfnamecache.h"

#include "kplhash.h"

namespace TulnOrvo {

uint64_t CCachedNameProvider::nameKey(std::string_view text) noexcept {
    uint64_t key = 0;
    KPL::hashData64(text.data(), uint32_t(text.size()), &key);
    return key;
}

KPL::shared_ptr<IPDFName> CCachedNameProvider::getName(std::string_view text) {
    const uint64_t key = nameKey(text);
    auto sameText = [text](const KPL::shared_ptr<IPDFName>& n) {
        const KPL::KPLSysString& t = n->getStringRef();
        return std::string_view(t.data(), t.size()) == text;
    };
    KPL::shared_ptr<IPDFName> name;
    if (m_names.find(key, name) && sameText(name)) return name;
    // Made outside the lock. Another thread may have entered the same text
    // meanwhile: its name is kept. A different text under the key is replaced.
    KPL::shared_ptr<IPDFName> made = IPDFName::createUncached(text, false);
    m_names.findOrAdd(key, made, 1, sameText, name);
    return name;
}

}  // namespace TulnOrvo
