/*
 * Keeps a node's named values in a linked list searched from the front. Each name is first looked
 * up in a small table: a listed name is stored and matched by its number, other accepted names by
 * their text under number 0. The enumerator walks that same list and turns entries back into
 * names.
 */
#include "domnodeprops.h"

#include "dombase.h"
#include "kplerror.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domnode";

struct KnownName {
    uint32_t code;
    std::string_view name;
};
// Codes start at 1 because 0 marks a name kept as text. The table is searched both ways, so codes
// and names must stay unique.
constexpr KnownName kKnownNames[] = {
    {1, DOMNames::RenderingIntent},      {2, DOMNames::BlackPointCompensation}, {3, DOMNames::ClipGroup},
    {7, DOMNames::XlAdaptiveHalftoning}, {8, DOMNames::XlColorTrapping},        {9, DOMNames::XlHalftoneMethod},
    {10, DOMNames::XlNeutralAxis},
};

}  // namespace

uint32_t propertyNameCode(std::string_view name) {
    // Thrown before any search, so get, set and remove refuse this name even on an empty list.
    if (name == DOMNames::DeviceParams) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    for (const KnownName& k : kKnownNames)
        if (k.name == name) return k.code;
    return 0;
}

std::string_view CKPLNodeProperties::entryName(const Entry& e) {
    if (e.code == 0) {
        if (e.name.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return e.name;
    }
    for (const KnownName& k : kKnownNames)
        if (k.code == e.code) return k.name;
    // Reached when a nonzero code is not in the table, such as 4.
    throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

CKPLNodeProperties::EntryList::const_iterator CKPLNodeProperties::find(std::string_view name, uint32_t code) const {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (code != 0) {
            if (it->code == code) return it;
        } else if (entryName(*it) == name) {
            return it;
        }
    }
    return m_entries.end();
}

bool CKPLNodeProperties::get(std::string_view name, PValue& value) const {
    auto it = find(name, propertyNameCode(name));
    if (it == m_entries.end()) {
        value = m_empty;
        return false;
    }
    value = it->value;
    return true;
}

void CKPLNodeProperties::set(std::string_view name, const PValue& value) {
    uint32_t code = propertyNameCode(name);
    auto it = find(name, code);
    if (it != m_entries.end()) {
        // In place, so the name keeps its position (and enumerators stay valid).
        const_cast<Entry&>(*it).value = value;
        return;
    }
    Entry e;
    e.value = value;
    e.code = code;
    // A known name leaves the text empty: BlackPointCompensation is stored as code 2 alone.
    if (code == 0) e.name = sysStr(name);
    m_entries.push_back(std::move(e));
}

// The code is computed only for its throw; matching uses the resolved name.
void CKPLNodeProperties::remove(std::string_view name) {
    (void)propertyNameCode(name);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (entryName(*it) == name) {
            m_entries.erase(it);
            return;
        }
    }
}

shared_ptr<IInputEnumRC<KPLSysString>> CKPLNodeProperties::createEnumerator() const {
    return makeObject<CKPLNodePropertiesEnum>(this);
}

void CKPLNodePropertiesEnum::setSource(const CKPLNodeProperties* table) {
    // Reset must follow, since m_pos may still point into the former list.
    m_list = table ? &table->entries() : nullptr;
    reset();
}

uint32_t CKPLNodePropertiesEnum::getCount() const { return m_list ? uint32_t(m_list->size()) : 0; }

void CKPLNodePropertiesEnum::reset() {
    if (m_list) m_pos = m_list->begin();
}

// With 3 names left, skip(5) advances 3, stops at the end and returns false.
bool CKPLNodePropertiesEnum::skip(uint32_t n) {
    uint32_t done = 0;
    while (done < n && m_list && m_pos != m_list->end()) {
        ++m_pos;
        ++done;
    }
    return done == n;
}

bool CKPLNodePropertiesEnum::next(KPLSysString* out) {
    if (!m_list || m_pos == m_list->end()) return false;
    // Resolved before the step, so a throw leaves the position on the broken entry.
    if (out) *out = sysStr(CKPLNodeProperties::entryName(*m_pos));
    ++m_pos;
    return true;
}

}  // namespace KPL
