#include "kplproperties.h"

namespace KPL {

shared_ptr<IInputEnumRC<KPLSysString>> CKPLProperties::createKeyEnumerator() const {
    return makeObject<CKPLPropertiesEnum>(this);
}

void CKPLPropertiesEnum::setSource(const CKPLProperties* table) {
    m_source = table;
    m_cursor = table ? CKPLProperties::Table::CCursor(&table->table()) : CKPLProperties::Table::CCursor();
}

uint32_t CKPLPropertiesEnum::getCount() const { return m_source ? m_source->getCount() : 0; }

void CKPLPropertiesEnum::reset() {
    if (m_source) m_cursor.reset();
}

bool CKPLPropertiesEnum::skip(uint32_t n) {
    uint32_t moved = 0;
    while (moved < n && m_source && !m_cursor.atEnd()) {
        m_cursor.advance();
        ++moved;
    }
    return moved == n;
}

bool CKPLPropertiesEnum::next(KPLSysString* out) {
    if (!m_source || m_cursor.atEnd()) return false;
    if (out) *out = m_cursor.key();
    m_cursor.advance();
    return true;
}

}  // namespace KPL
