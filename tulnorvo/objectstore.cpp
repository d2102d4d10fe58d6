// The PDF object store.
#include "objectstore.h"

#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Keeps PDF objects in a map keyed by object number and generation, each entry carrying a dirty
// flag and two identity words. A reference has to be registered first, through reserveReference or
// by setRoot when it is given none, and only then can setObject attach an object to it. Lookups by
// plain reference compare number and generation, while lookups by far reference also compare the
// identity words. One entry can be named the root, which is held as a far reference and looked up
// in the same map as the others. Misuse and failed lookups are reported by throwing, with kPlace
// as the location.
const char* const kPlace = "tulnorvo\\objectstore";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

[[noreturn]] void failText(int code, int line, const char* text) {
    KPL::throwKPLErrorWithMessage(code, kPlace, line, text);
}

// The number and generation travel as error parameters 0 and 1, so a handler can tell which object
// failed to resolve.
[[noreturn]] void notFound(int line, int32_t number, int32_t generation) {
    KPL::CKPLError e(KPL::KPL_ERR_PDF_OBJECT_NOT_FOUND, kPlace, line);
    e.setParameterInt(0, number);
    e.setParameterInt(1, generation);
    throw e;
}

// Unchecked cast: callers must have tested for ePDFFarReference, or know the object is one.
const PDFFarReferenceId& farOf(const IPDFObject* object) {
    return static_cast<const IPDFFarReference*>(object)->getFarReference();
}

bool isContainer(EPDFObjectType t) { return t == ePDFArray || t == ePDFDictionary || t == ePDFStream; }

}  // namespace

KPL::shared_ptr<IPDFObjectStore> IPDFObjectStore::create(KPL::IKPLClassFactory* factory, uint64_t originIdentity) {
    if (!factory) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CObjectStore>(factory, originIdentity);
}

CObjectStore::CObjectStore(KPL::IKPLClassFactory* factory, uint64_t originIdentity)
    : m_factory(factory), m_originIdentity(originIdentity), m_storeIdentity(KPL::generateUniqueID()) {}

CObjectStore::~CObjectStore() {
    m_entries.clear();
    m_root.reset();
}

uint64_t CObjectStore::referenceKey(const KPL::shared_ptr<IPDFReference>& reference) {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return referenceKey(reference->getObjectNumber(), reference->getGeneration());
}

CObjectStore::Entry* CObjectStore::entryFor(const KPL::shared_ptr<IPDFReference>& reference) {
    auto it = m_entries.find(referenceKey(reference));
    return it == m_entries.end() ? nullptr : &it->second;
}

// The const_cast only lets both overloads share one lookup; the overload it calls changes nothing.
const CObjectStore::Entry* CObjectStore::entryFor(const KPL::shared_ptr<IPDFReference>& reference) const {
    return const_cast<CObjectStore*>(this)->entryFor(reference);
}

// Returns null for an unknown reference, but throws for a null pointer or an object that is
// neither kind of reference. An entry that is reserved and still has no object is found too, so
// contains() can be true where resolve() throws.
const CObjectStore::Entry* CObjectStore::findEntry(const KPL::shared_ptr<IPDFObject>& reference) const {
    if (!reference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const EPDFObjectType type = reference->getType();
    if (type == ePDFReference) {
        const auto* r = static_cast<const IPDFReference*>(reference.get());
        auto it = m_entries.find(referenceKey(r->getObjectNumber(), r->getGeneration()));
        return it == m_entries.end() ? nullptr : &it->second;
    }
    if (type == ePDFFarReference) {
        const PDFFarReferenceId& id = farOf(reference.get());
        auto it = m_entries.find(referenceKey(id.objectNumber, id.generation));
        if (it == m_entries.end()) return nullptr;
        const Entry& e = it->second;
        // Number and generation alone are not enough here: two stores can each number an object 13
        // themselves, giving equal keys but different owner identities. Without this comparison a
        // far reference into one store would pick up the other's object.
        const bool same = e.originIdentity == id.storeWord1 && e.ownerIdentity == id.storeWord2 &&
                          e.objectNumber == id.objectNumber && e.generation == id.generation;
        return same ? &e : nullptr;
    }
    fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

// Makes an entry with no object yet. The owner identity records who chose the number: this store
// when numberedHere is set, otherwise the origin. Far references built from the entry carry that
// distinction.
void CObjectStore::registerReference(const KPL::shared_ptr<IPDFReference>& reference, bool numberedHere) {
    const uint64_t key = referenceKey(reference);
    // A second registration would leave two users sharing one entry, so a duplicate is an error
    // and the existing entry stays as it was.
    if (m_entries.count(key)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    Entry e;
    e.originIdentity = m_originIdentity;
    e.ownerIdentity = numberedHere ? m_storeIdentity : m_originIdentity;
    e.objectNumber = reference->getObjectNumber();
    e.generation = reference->getGeneration();
    m_entries.emplace(key, std::move(e));
}

// Given a reference, registers it under its own number; given null, picks a free number and hands
// the new reference back through the parameter. With entries 3, 12 and a reserved root -1, the
// walk from the end skips -1, stops at 12 and yields 13 with generation 0. Gaps such as 4 are not
// filled. A store with no numbered entries yields 0.
void CObjectStore::reserveReference(KPL::shared_ptr<IPDFReference>& reference) {
    if (reference) {
        registerReference(reference, false);
        return;
    }
    // One above the largest number; reserved entries (negative numbers, keyed
    // after every other) are passed over.
    int32_t next = 0;
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (it->second.objectNumber >= 0) {
            // Adding one to the largest int32_t would overflow, so numbering stops with an error
            // here.
            if (it->second.objectNumber == INT32_MAX) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            next = it->second.objectNumber + 1;
            break;
        }
    reference = IPDFReference::create(PDFReferenceId{next, 0});
    registerReference(reference, true);
}

KPL::shared_ptr<IPDFReference> CObjectStore::newReference() {
    KPL::shared_ptr<IPDFReference> r;
    reserveReference(r);
    return r;
}

// Replaces both the object and the flag of a registered entry, so passing dirty as false also
// clears an earlier mark. It never creates an entry.
void CObjectStore::setObject(const KPL::shared_ptr<IPDFObject>& object, const KPL::shared_ptr<IPDFReference>& reference,
                             bool dirty) {
    if (!object || !reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Entry* e = entryFor(reference);
    if (!e) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    e->object = object;
    e->dirty = dirty;
}

// Objects added this way start dirty, unlike a root placed by setRoot.
KPL::shared_ptr<IPDFReference> CObjectStore::addObject(const KPL::shared_ptr<IPDFObject>& object) {
    if (!object) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFReference> r = newReference();
    setObject(object, r, true);
    return r;
}

KPL::shared_ptr<IPDFFarReference> CObjectStore::getFarReference(const KPL::shared_ptr<IPDFReference>& reference) const {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const Entry* e = entryFor(reference);
    if (!e) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // For the root the held far reference itself is returned, so callers share one object; any
    // other entry gets a new far reference on each call.
    if (m_root) {
        const PDFFarReferenceId& root = m_root->getFarReference();
        if (root.objectNumber == reference->getObjectNumber() && root.generation == reference->getGeneration())
            return m_root;
    }
    return IPDFFarReference::create(
        PDFFarReferenceId{e->originIdentity, e->ownerIdentity, e->objectNumber, e->generation});
}

// Without a reference the root goes under the reserved pair -1, -1, which is registered here;
// doing that twice in one store throws, because the pair is already taken. A reference passed in
// must have been registered beforehand, or setObject throws. The root starts out not dirty.
void CObjectStore::setRoot(const KPL::shared_ptr<IPDFObject>& object, KPL::shared_ptr<IPDFReference> reference) {
    if (!object || !m_factory) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!reference) {
        reference = IPDFReference::create(PDFReferenceId{-1, -1});
        if (!reference) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        registerReference(reference, true);
    }
    setObject(object, reference, false);
    // Dropped first so that getFarReference builds the reference from the entry instead of handing
    // back the one already held.
    m_root.reset();
    m_root = getFarReference(reference);
}

KPL::shared_ptr<IPDFFarReference> CObjectStore::getRootReference() const {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_root;
}

KPL::shared_ptr<IPDFObject> CObjectStore::getRoot() const {
    // Needed because resolve passes null through, and a store without a root would otherwise look
    // like one whose root is null.
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return resolve(m_root);
}

bool CObjectStore::contains(const KPL::shared_ptr<IPDFObject>& reference) const { return findEntry(reference) != nullptr; }

// Null and objects that are not references come back unchanged. Only one step is taken: if the
// entry's object is itself a reference, that reference is returned.
KPL::shared_ptr<IPDFObject> CObjectStore::resolve(const KPL::shared_ptr<IPDFObject>& object) const {
    if (!object) return object;
    const EPDFObjectType type = object->getType();
    if (type != ePDFReference && type != ePDFFarReference) return object;
    const Entry* e = findEntry(object);
    // A reserved entry still waiting for its object counts as not found, the same as no entry.
    if (!e || !e->object) {
        if (type == ePDFReference) {
            const auto* r = static_cast<const IPDFReference*>(object.get());
            notFound(__LINE__, r->getObjectNumber(), r->getGeneration());
        }
        const PDFFarReferenceId& id = farOf(object.get());
        notFound(__LINE__, id.objectNumber, id.generation);
    }
    return e->object;
}

// Swaps the caller's pointer for a new array only when some element is a reference; the original
// array is left untouched. References inside nested arrays or dictionaries stay as they are, and
// one element that cannot be resolved throws before the pointer changes.
void CObjectStore::resolveArray(KPL::shared_ptr<IPDFArray>& array) const {
    if (!array) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t n = array->getSize();
    bool any = false;
    for (uint32_t i = 0; i < n && !any; ++i) {
        const EPDFObjectType t = array->getElementType(i);
        any = t == ePDFReference || t == ePDFFarReference;
    }
    if (!any) return;
    KPL::shared_ptr<IPDFArray> resolved = IPDFArray::create(n, array->isExecutable());
    for (uint32_t i = 0; i < n; ++i) resolved->set(i, resolve(array->get(i)));
    array = resolved;
}

// Accepts a reference or a container. A reference marks its own entry and must be registered. A
// container marks the first entry, in key order, that is that very object or holds it inside; if
// none does, nothing changes and no error is raised.
void CObjectStore::markDirty(const KPL::shared_ptr<IPDFObject>& object) {
    if (!object) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const EPDFObjectType type = object->getType();
    if (type == ePDFReference || type == ePDFFarReference) {
        uint64_t key;
        if (type == ePDFReference) {
            const auto* r = static_cast<const IPDFReference*>(object.get());
            key = referenceKey(r->getObjectNumber(), r->getGeneration());
        } else {
            const PDFFarReferenceId& id = farOf(object.get());
            key = referenceKey(id.objectNumber, id.generation);  // identities not compared here
        }
        auto it = m_entries.find(key);
        if (it == m_entries.end()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        it->second.dirty = true;
        return;
    }
    if (!isContainer(type)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (auto& [key, e] : m_entries) {
        (void)key;
        if (!e.object) continue;
        // Compared by identity, not by content, so an equal copy of a container does not count as
        // held.
        bool holds = e.object.get() == object.get();
        if (!holds) {
            const EPDFObjectType t = e.object->getType();
            if (t == ePDFDictionary || t == ePDFStream)
                holds = static_cast<IPDFDictionary*>(e.object.get())->containsContainer(object);
            else if (t == ePDFArray)
                holds = static_cast<IPDFArray*>(e.object.get())->containsContainer(object);
        }
        if (holds) {
            e.dirty = true;
            return;
        }
    }
}

void CObjectStore::markRootDirty() {
    if (!m_root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    markDirty(m_root);
}

bool CObjectStore::rootIsReserved() const { return m_root && m_root->getFarReference().objectNumber < 0; }

// A store without a root reports false, whereas clearRootDirty throws in that case.
bool CObjectStore::rootIsDirty() const {
    if (!m_root) return false;
    const PDFFarReferenceId& id = m_root->getFarReference();
    auto it = m_entries.find(referenceKey(id.objectNumber, id.generation));
    if (it == m_entries.end()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return it->second.dirty;
}

bool CObjectStore::getEntryFlag(const KPL::shared_ptr<IPDFReference>& reference) const {
    const Entry* e = entryFor(reference);
    if (!e) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return e->dirty;
}

void CObjectStore::clearRootDirty() {
    if (!m_root)
        failText(KPL::KPL_ERR_GENERAL, __LINE__,
                 "Being asked to clear dirty flag of root object in store where the root has no reference");
    const PDFFarReferenceId& id = m_root->getFarReference();
    auto it = m_entries.find(referenceKey(id.objectNumber, id.generation));
    if (it == m_entries.end())
        failText(KPL::KPL_ERR_GENERAL, __LINE__, "Failed to find root object in object store even though reference exists");
    it->second.dirty = false;
}

uint64_t CObjectStore::getOriginIdentity() const {
    // Zero stands for no origin, so asking for it is an error rather than a zero result.
    if (m_originIdentity == 0) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_originIdentity;
}

// Objects are deep-cloned and dirty flags kept. The copy gets a store identity of its own, so
// numbers it hands out later are told apart from those of this store.
KPL::shared_ptr<IPDFObjectStore> CObjectStore::clone() const {
    if (!m_factory) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CObjectStore> copy = KPL::makeObject<CObjectStore>(m_factory, m_originIdentity);
    for (const auto& [key, e] : m_entries) {
        // One reserved entry without an object is enough to make the whole clone fail.
        if (!e.object) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        Entry c = e;
        c.object = e.object->deepClone();
        copy->m_entries.emplace(key, std::move(c));
    }
    // The far reference can be shared because the copied entries keep their identity words, so it
    // resolves in the copy to the cloned root.
    copy->m_root = m_root;
    return copy;
}

void CObjectStore::forEachEntry(EntryCallback callback, void* context) {
    if (!callback) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Keeps the store alive through the loop even if the callback releases the last outside
    // reference to it.
    KPL::shared_ptr<CObjectStore> hold(this);
    for (auto& [key, e] : m_entries) {
        (void)key;
        callback(*this, context, PDFFarReferenceId{e.originIdentity, e.ownerIdentity, e.objectNumber, e.generation},
                 e.object, e.dirty);
    }
}

// Returns the first store whose root has this number and generation, or null. Identities are not
// compared, and a null or rootless store met before a match is an error.
KPL::shared_ptr<CObjectStore> CObjectStore::findStoreWithRoot(const KPL::shared_ptr<IPDFReference>& reference,
                                                              const std::vector<KPL::shared_ptr<CObjectStore>>& stores) {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (const auto& store : stores) {
        if (!store || !store->m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const PDFFarReferenceId& id = store->m_root->getFarReference();
        // Reserved roots are passed over, so a reference of -1, -1 matches no store.
        if (id.objectNumber >= 0 && id.objectNumber == reference->getObjectNumber() &&
            id.generation == reference->getGeneration())
            return store;
    }
    return {};
}

}  // namespace TulnOrvo
