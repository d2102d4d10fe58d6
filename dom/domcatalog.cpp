// The DOM catalog: names and PDF object references to DOM identifiers.
#include <cstdio>

#include "domcatalogimpl.h"
#include "domutil.h"

namespace KPL {

shared_ptr<IKPLObject> CDOMCatalog::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMCatalog>();
}

// The caller must hold m_lock. Entries are allocated one by one, so their addresses survive growth
// of the vector; m_ids points to them and m_names keys on their text.
CDOMCatalog::CCatalogEntry* CDOMCatalog::addEntry(std::string_view name) {
    m_entries.push_back(std::make_unique<CCatalogEntry>());
    CCatalogEntry* entry = m_entries.back().get();
    entry->name = sysStr(name);
    return entry;
}

// Object 12 of generation 0 becomes "KPLDOMid_12_0". References share the name table with plain
// names, so getId with that text yields the same identifier.
KPLSysString CDOMCatalog::makeObjectRefName(int32_t objectNumber, int32_t generation) const {
    char text[256];
    std::snprintf(text, sizeof text, "KPLDOMid_%d_%d", objectNumber, generation);
    return sysStr(text);
}

// Finds or creates: a name seen for the first time gets a fresh identifier and an entry with no
// object yet.
uint64_t CDOMCatalog::getId(std::string_view name) {
    CKPLLock l(m_lock);
    if (const uint64_t* id = m_names.find(name)) return *id;
    CCatalogEntry* entry = addEntry(name);
    const uint64_t id = generateUniqueID();
    // The table keys on the entry's own text, which lives as long as the catalog.
    m_names.put(std::string_view(entry->name), id);
    m_ids.put(id, entry);
    return id;
}

uint64_t CDOMCatalog::getIdForObjectRef(int32_t objectNumber, int32_t generation) {
    return getId(makeObjectRefName(objectNumber, generation));
}

bool CDOMCatalog::setObject(uint64_t id, const shared_ptr<IRCObject>& object) {
    CKPLLock l(m_lock);
    CCatalogEntry* const* entry = m_ids.find(id);
    if (!entry) return false;
    (*entry)->object = object;
    return true;
}

// Binds the reference to an identifier chosen by the caller. If 12/0 belonged to id 5 and is
// registered for id 7, the name now leads to 7 and the object of 5 is dropped. Id 5 stays in
// m_ids, so getName still answers for it.
bool CDOMCatalog::registerIdForObjectRef(uint64_t id, int32_t objectNumber, int32_t generation) {
    CKPLLock l(m_lock);
    const KPLSysString name = makeObjectRefName(objectNumber, generation);
    std::string_view key(name);
    if (const uint64_t* bound = m_names.find(key)) {
        if (*bound == id) return true;
        // clearObject takes m_lock again while it is held here, as getId does under findId, so the
        // lock must allow re-entry by its owner.
        clearObject(*bound);
    }
    CCatalogEntry* entry = addEntry(name);
    // An existing name is rebound in place, and its key goes on using the text of the older entry.
    // That is one reason entries are never removed.
    if (uint64_t* bound = m_names.find(key))
        *bound = id;
    else
        m_names.put(std::string_view(entry->name), id);
    m_ids.put(id, entry);
    return true;
}

bool CDOMCatalog::clearObject(uint64_t id) {
    CKPLLock l(m_lock);
    CCatalogEntry* const* entry = m_ids.find(id);
    if (!entry) return false;
    (*entry)->object.reset();
    return true;
}

// True means the identifier is known, not that it has an object: out is null when none was set or
// it was cleared.
bool CDOMCatalog::getObject(uint64_t id, shared_ptr<IRCObject>& out) {
    CKPLLock l(m_lock);
    CCatalogEntry* const* entry = m_ids.find(id);
    if (!entry) return false;
    out = (*entry)->object;
    return true;
}

bool CDOMCatalog::getName(uint64_t id, KPLSysString& out) {
    CKPLLock l(m_lock);
    CCatalogEntry* const* entry = m_ids.find(id);
    if (!entry) return false;
    out = (*entry)->name;
    return true;
}

// Returns 0 for an unknown name when create is false.
uint64_t CDOMCatalog::findId(std::string_view name, bool create) {
    CKPLLock l(m_lock);
    if (const uint64_t* id = m_names.find(name)) return *id;
    return create ? getId(name) : 0;
}

uint64_t CDOMCatalog::findIdForObjectRef(int32_t objectNumber, int32_t generation, bool create) {
    return findId(makeObjectRefName(objectNumber, generation), create);
}

uint64_t CDOMCatalog::getIdAt(uint32_t index) {
    CKPLLock l(m_lock);
    if (index >= m_entries.size()) return 0;
    // The identifier is looked up through the name, so an older entry whose name was rebound
    // reports the newer identifier.
    const uint64_t* id = m_names.find(std::string_view(m_entries[index]->name));
    return id ? *id : 0;
}

shared_ptr<IDOMNode> CDOMCatalog::cloneNode(IKPLClassFactory*) const {
    // A catalog takes no record and cannot be copied.
    domFail(KPL_ERR_NODE_EDIT, "dom\\domnode", __LINE__, "Failed to clone this node");
}

void CDOMCatalog::setCompletedRecursive() {
    for (shared_ptr<IDOMNode> c = m_node.m_firstChild; c; c = c->getNextSibling()) setCompletedRecursiveOf(c.get(), true);
    m_node.m_flags.setBit(0, true);
}

void CDOMCatalog::clearCompletedRecursive() {
    for (shared_ptr<IDOMNode> c = m_node.m_firstChild; c; c = c->getNextSibling())
        setCompletedRecursiveOf(c.get(), false);
    m_node.m_flags.setBit(0, false);
}

void CDOMCatalog::findChildrenOfType(int32_t type, DOMNodeVector& result, bool followForms) const {
    for (shared_ptr<IDOMNode> c = m_node.m_firstChild; c; c = c->getNextSibling()) {
        // A matching child is added before its subtree is searched, so it precedes the matches
        // found below it.
        if (c->getNodeType() == type) result.push_back(c);
        findChildrenOfTypeOf(c.get(), type, result, followForms);
    }
}

uint32_t CDOMCatalog::getEntryCount() {
    CKPLLock l(m_lock);
    return uint32_t(m_entries.size());
}

}  // namespace KPL
