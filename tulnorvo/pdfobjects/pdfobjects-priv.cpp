// The object-store dictionary base: reading and writing the entries of an
// object's own dictionary, name-tree insertion and the tree walks, and the
// quarter-turn matrix and length conversion the annotations share.
#include <set>

#include "kplerror.h"
#include "objectstore.h"
#include "objectstoredict.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects-priv";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
// The text becomes parameter 0 of the error, next to the code and place that fail reports.
[[noreturn]] void failText(int code, int line, const char* text) {
    KPL::CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

// Missing and wrongly typed objects both come back as null, so one test in the caller covers the
// two cases.
KPL::shared_ptr<IPDFArray> asArray(const KPL::shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFArray ? KPL::dynamicCast<IPDFArray>(o) : nullptr;
}

KPL::shared_ptr<IPDFString> asString(const KPL::shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFString ? KPL::dynamicCast<IPDFString>(o) : nullptr;
}

// Byte order, unsigned; a prefix is less.
int compareKeys(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Plain char may be signed, which would sort a byte such as 0xE9 before "A"; the casts
        // keep the order by byte value that name trees are sorted in.
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // All shared bytes are equal here, so length decides: "ab" comes before "abc".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Compares what two references point at without resolving them. Two direct objects give false even
// when their content is equal, so callers pair this with a hash test. Both arguments must be
// non-null.
bool sameReference(const KPL::shared_ptr<IPDFObject>& a, const KPL::shared_ptr<IPDFObject>& b) {
    if (a->getType() != b->getType()) return false;
    if (a->getType() == ePDFReference)
        return static_cast<const IPDFReference*>(a.get())->getReference() ==
               static_cast<const IPDFReference*>(b.get())->getReference();
    if (a->getType() == ePDFFarReference)
        return static_cast<const IPDFFarReference*>(a.get())->getFarReference() ==
               static_cast<const IPDFFarReference*>(b.get())->getFarReference();
    return false;
}

// Throws for an object without a hash rather than treating it as different; a null pointer fails
// the cast and ends the same way.
uint64_t hashOf(const KPL::shared_ptr<IPDFObject>& o) {
    const auto* h = dynamic_cast<const IHashable*>(o.get());
    if (!h) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return h->getHash();
}

}  // namespace

// A stream is accepted because its entries are read through the same dictionary interface. A
// caller that needs a plain dictionary has to check getType itself.
KPL::shared_ptr<IPDFDictionary> asDictionaryOrStream(const KPL::shared_ptr<IPDFObject>& object) {
    if (!object) return nullptr;
    const EPDFObjectType t = object->getType();
    if (t != ePDFDictionary && t != ePDFStream) return nullptr;
    return KPL::dynamicCast<IPDFDictionary>(object);
}

// Read as the six numbers of a PDF matrix, each case turns the box from (0,0) to (a,b) and shifts
// it back to start at the origin. With a = 200 and b = 100, a quarter turn of 90 sends (x,y) to
// (100 - y, x), so the corner (200,100) lands on (0,200). Any other angle throws, 0 included, so
// callers must handle the unrotated case themselves.
KPL::CTransformMatrix<double> quarterTurnMatrix(uint16_t rotation, double a, double b) {
    switch (rotation) {
        case 90: return KPL::CTransformMatrix<double>(0, 1, -1, 0, b, 0);
        case 180: return KPL::CTransformMatrix<double>(-1, 0, 0, -1, a, b);
        case 270: return KPL::CTransformMatrix<double>(0, -1, 1, 0, 0, a);
        default: fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
}

// Takes out the zoom, then goes from 96 units per inch to 72 points: 96 at scale 2 becomes 48 and
// then 36. Writing the test as !(scale > 0) also refuses NaN, which scale <= 0 would let through.
double domToPdfLength(double length, float scale) {
    if (!(scale > 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return length / scale * 72.0 / 96.0;
}

// The store is let go before the root, so this object's hold on the root outlasts its hold on the
// store.
CObjectStoreDictImplementation::~CObjectStoreDictImplementation() {
    m_store.reset();
    m_root.reset();
}

// Both pointers are checked before either is assigned, so a refused call leaves the earlier
// binding whole. Calling it again rebinds the object to another store.
void CObjectStoreDictImplementation::init(const KPL::shared_ptr<ITulnOrvo>& root,
                                          const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!root || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    m_root = root;
    m_store = store;
}

// The root doubles as the class factory for new PDF objects. Before init there is no root and the
// result is null.
KPL::IKPLClassFactory* CObjectStoreDictImplementation::getFactory() const {
    return m_root ? static_cast<KPL::IKPLClassFactory*>(m_root.get()) : nullptr;
}

// Resolves the store's root on each call instead of caching it, and throws rather than return
// null, so callers use the result unchecked. Many callers already hold m_lock, which therefore has
// to be re-entrant.
KPL::shared_ptr<IPDFDictionary> CObjectStoreDictImplementation::getDictionary() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFDictionary> d = asDictionaryOrStream(m_store->resolve(m_store->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return d;
}

// Null covers both an absent entry and one that is neither dictionary nor stream; only a missing
// store or root dictionary throws.
KPL::shared_ptr<IPDFDictionary> CObjectStoreDictImplementation::getSubDictionary(std::string_view key) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return asDictionaryOrStream(m_store->resolve(getDictionary()->get(key)));
}

// An entry of another type counts as missing and is overwritten by the new empty dictionary. The
// root is marked dirty for the creation alone; a later change to the returned dictionary has to be
// marked by whoever makes it.
KPL::shared_ptr<IPDFDictionary> CObjectStoreDictImplementation::getOrCreateSubDictionary(std::string_view key) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) failText(KPL::KPL_ERR_GENERAL, __LINE__, "Invalid internal state - missing Form object store");
    if (KPL::shared_ptr<IPDFDictionary> d = getSubDictionary(key)) return d;
    KPL::shared_ptr<IPDFDictionary> created = IPDFDictionary::create(getFactory(), 0);
    getDictionary()->put(key, created);
    m_store->markRootDirty();
    return created;
}

// Can work without a store as long as a dictionary is passed; the value is then judged unresolved,
// so a reference gives null. Without either, getDictionary throws.
KPL::shared_ptr<IPDFDictionary> CObjectStoreDictImplementation::getDictionaryEntry(
    std::string_view key, const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFDictionary> d = dictionary ? dictionary : getDictionary();
    const KPL::shared_ptr<IPDFObject> v = d->get(key);
    if (!v) return nullptr;
    return asDictionaryOrStream(m_store ? m_store->resolve(v) : v);
}

// Throughout the entry methods a null dictionary stands for the store's root dictionary.
KPL::shared_ptr<IPDFDictionary> CObjectStoreDictImplementation::target(
    const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    return dictionary ? dictionary : getDictionary();
}

KPL::shared_ptr<IPDFDictionary> CObjectStoreDictImplementation::writeTarget(
    const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    // A change could not be marked without a store: refuse before writing.
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return target(dictionary);
}

// Expects the caller's original argument, not the result of writeTarget: null is what selects
// markRootDirty, and passing the resolved root dictionary would take the other branch.
void CObjectStoreDictImplementation::markChanged(const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (dictionary)
        m_store->markDirty(dictionary);
    else
        m_store->markRootDirty();
}

// Takes no lock, as its callers hold m_lock. Without a store the raw value is returned, so a
// reference stays a reference and the typed getters fall back to their defaults.
KPL::shared_ptr<IPDFObject> CObjectStoreDictImplementation::resolveEntry(
    std::string_view key, const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    const KPL::shared_ptr<IPDFObject> v = target(dictionary)->get(key);
    if (!v || !m_store) return v;
    return m_store->resolve(v);
}

// The default answers for a missing entry and for one of another type alike; an integer 1 is not
// read as true.
bool CObjectStoreDictImplementation::getBooleanEntry(std::string_view key, bool defaultValue,
                                                     const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFObject> v = resolveEntry(key, dictionary);
    if (!v || v->getType() != ePDFBoolean) return defaultValue;
    return static_cast<const IPDFBoolean*>(v.get())->getValue();
}

// No conversion between number types: a real 2.0 gives the default, not 2.
int32_t CObjectStoreDictImplementation::getIntegerEntry(std::string_view key, int32_t defaultValue,
                                                        const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFObject> v = resolveEntry(key, dictionary);
    if (!v || v->getType() != ePDFInteger) return defaultValue;
    return static_cast<const IPDFInteger*>(v.get())->getValue();
}

// An empty result may mean an empty string, a missing entry or a value that is not a string;
// callers cannot tell these apart.
KPL::KPLSysString CObjectStoreDictImplementation::getTextStringEntry(
    std::string_view key, const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFString> s = asString(resolveEntry(key, dictionary));
    return s ? s->getUTF8Text() : KPL::KPLSysString();
}

// The default is also used when the name object cannot deliver its text, so a half-read value is
// not returned.
KPL::KPLSysString CObjectStoreDictImplementation::getNameEntry(std::string_view key, std::string_view defaultText,
                                                               const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFObject> v = resolveEntry(key, dictionary);
    KPL::KPLSysString out;
    if (!v || v->getType() != ePDFName || !v->getString(out)) return KPL::KPLSysString(defaultText);
    return out;
}

// Writes and marks on each call, without comparing against the present text. An empty string is
// stored as such and does not remove the entry.
void CObjectStoreDictImplementation::setTextEntry(std::string_view key, std::string_view utf8,
                                                        const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFDictionary> d = writeTarget(dictionary);
    d->put(key, IPDFString::createConverted(utf8, false, false));
    markChanged(dictionary);
}

// Shared body of the name, integer and boolean setters. A default value is stored by leaving the
// key out, so a getter must be given the same default to read it back. The dictionary is marked
// only after a real change; same and make are called only when a comparison or a new object is
// needed.
template <class Same, class Make>
void CObjectStoreDictImplementation::setDefaultedEntry(std::string_view key, bool isDefault,
                                                       const KPL::shared_ptr<IPDFDictionary>& dictionary, Same&& same,
                                                       Make&& make) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFDictionary> d = writeTarget(dictionary);
    if (isDefault) {
        // Nothing to remove means nothing changed, so the early return keeps the store from being
        // marked dirty.
        if (!d->get(key)) return;
        d->remove(key);
    } else {
        // The resolved value is compared, so a reference to an equal value stays in place. If the
        // values differ, the entry itself is replaced and the object it referred to is left as it
        // was.
        const KPL::shared_ptr<IPDFObject> v = resolveEntry(key, dictionary);
        if (v && same(v)) return;
        d->put(key, make());
    }
    markChanged(dictionary);
}

// The present entry must match in type as well as text: a string with the same letters is replaced
// by a name.
void CObjectStoreDictImplementation::setNameEntry(std::string_view key, std::string_view value,
                                                  std::string_view defaultValue,
                                                  const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    setDefaultedEntry(
        key, value == defaultValue, dictionary,
        [&](const KPL::shared_ptr<IPDFObject>& v) {
            KPL::KPLSysString present;
            return v->getType() == ePDFName && v->getString(present) && std::string_view(present) == value;
        },
        [&] { return IPDFName::create(getFactory(), value); });
}

// With a default of 0, setting 0 removes the key, setting 5 over 5 does nothing, and setting 5
// over 3 writes and marks.
void CObjectStoreDictImplementation::setIntegerEntry(std::string_view key, int32_t value, int32_t defaultValue,
                                                     const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    setDefaultedEntry(
        key, value == defaultValue, dictionary,
        [&](const KPL::shared_ptr<IPDFObject>& v) {
            return v->getType() == ePDFInteger && static_cast<const IPDFInteger*>(v.get())->getValue() == value;
        },
        [&] { return IPDFInteger::create(value); });
}

// When value and default agree the key is dropped, so false is written out only where the default
// is true.
void CObjectStoreDictImplementation::setBooleanEntry(std::string_view key, bool value, bool defaultValue,
                                                     const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    setDefaultedEntry(
        key, value == defaultValue, dictionary,
        [&](const KPL::shared_ptr<IPDFObject>& v) {
            return v->getType() == ePDFBoolean && static_cast<const IPDFBoolean*>(v.get())->getValue() == value;
        },
        [&] { return IPDFBoolean::create(value); });
}

// A null object removes the entry. Otherwise equal hashes count as equal content and leave the
// dictionary alone; an object without a hash throws before anything is written, but only if there
// is an entry to compare with.
void CObjectStoreDictImplementation::setObjectEntry(std::string_view key, const KPL::shared_ptr<IPDFObject>& object,
                                                    const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFDictionary> d = writeTarget(dictionary);
    if (!object) {
        if (!d->get(key)) return;
        d->remove(key);
    } else {
        const KPL::shared_ptr<IPDFObject> v = resolveEntry(key, dictionary);
        if (v && hashOf(v) == hashOf(object)) return;
        d->put(key, object);
    }
    markChanged(dictionary);
}

// Works on the root dictionary only. getDictionary has already thrown if there is no store, so
// m_store can be used below without a test of its own.
void CObjectStoreDictImplementation::removeEntry(std::string_view key) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFDictionary> d = getDictionary();
    if (!d->get(key)) return;
    d->remove(key);
    m_store->markRootDirty();
}

// The array can go to a store other than the bound one: store picks where to resolve and mark, and
// a null dictionary means that store's root. An array equal to the present one is not rewritten
// unless always is set.
void CObjectStoreDictImplementation::setArrayEntry(std::string_view key,
                                                   const KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1>& elements,
                                                   const KPL::shared_ptr<IPDFObjectStore>& store,
                                                   const KPL::shared_ptr<IPDFDictionary>& dictionary, bool always) {
    if (key.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObjectStore> s = store ? store : m_store;
    KPL::shared_ptr<IPDFDictionary> d = dictionary;
    if (!d) d = asDictionaryOrStream(s->resolve(s->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> present = d->get(key);
    // A far reference that this store does not contain is not resolved for the comparison; the new
    // array simply takes its place.
    const bool foreign = present && present->getType() == ePDFFarReference && !s->contains(present);
    if (present && !foreign && !always) {
        const KPL::shared_ptr<IPDFArray> old = asArray(s->resolve(present));
        if (old && old->getSize() == elements.size()) {
            // Elements are compared in order and unresolved. Equal hashes or references to the
            // same target count as a match, and the first mismatch ends the loop.
            bool same = true;
            for (uint32_t i = 0; i < old->getSize() && same; ++i) {
                const KPL::shared_ptr<IPDFObject> a = old->get(i), b = elements[i];
                if (!a || !b) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                same = hashOf(a) == hashOf(b) || sameReference(a, b);
            }
            if (same) return;
        }
    }
    d->put(key, IPDFArray::createFromVector(elements, false));
    // Marks the store that was written to, which need not be m_store.
    if (dictionary)
        s->markDirty(dictionary);
    else
        s->markRootDirty();
}

// Links to another store by putting that store's root reference under the key; a null other
// removes the link. The write goes to store, or to the bound store when that is null.
void CObjectStoreDictImplementation::setStoreReferenceEntry(std::string_view key,
                                                            const KPL::shared_ptr<IPDFObjectStore>& other,
                                                            const KPL::shared_ptr<IPDFObjectStore>& store,
                                                            const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    if (key.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObjectStore> s = store ? store : m_store;
    KPL::shared_ptr<IPDFDictionary> d = dictionary;
    if (!d) d = asDictionaryOrStream(s->resolve(s->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    bool changed = false;
    const KPL::shared_ptr<IPDFObject> present = d->get(key);
    if (other) {
        const KPL::shared_ptr<IPDFFarReference> root = other->getRootReference();
        if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (present && present->getType() == ePDFFarReference &&
            static_cast<const IPDFFarReference*>(present.get())->getFarReference() == root->getFarReference()) {
            // The same root: a change only while it is unnumbered and dirty.
            const auto* impl = dynamic_cast<const CObjectStore*>(other.get());
            changed = impl && impl->rootIsReserved() && impl->rootIsDirty();
        } else {
            d->put(key, root);
            changed = true;
        }
    } else if (present) {
        d->remove(key);
        changed = true;
    }
    // Setting the same link again, or removing one that is absent, leaves the store unmarked.
    if (!changed) return;
    if (dictionary)
        s->markDirty(dictionary);
    else
        s->markRootDirty();
}

// Walks down from node to a leaf and inserts the pair in key order, or replaces the value of an
// equal key. The node must already have a Kids or Names array, though an empty one will do. Limits
// are widened where the new key falls outside them, and each changed array is marked dirty on its
// own.
void CObjectStoreDictImplementation::insertNameTreeEntry(const KPL::shared_ptr<IPDFDictionary>& node,
                                                         std::string_view key,
                                                         const KPL::shared_ptr<IPDFObject>& value) {
    if (!node || !value || !m_store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    KPL::shared_ptr<IPDFObject> leafValue = value;
    // A direct value is first added to the store, and the leaf gets what addObject hands back; a
    // reference is used as given.
    if (value->getType() != ePDFReference) leafValue = m_store->addObject(value);
    KPL::IKPLClassFactory* factory = getFactory();
    // Each use creates a new string, so a limit and a Names entry do not share one object.
    auto newKey = [&] { return IPDFString::create(key, false, false); };
    // The low or high limit of a node's Limits, checked.
    auto limit = [&](const KPL::shared_ptr<IPDFArray>& limits, uint32_t index) {
        if (limits->getSize() < 2) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFString> s = asString(m_store->resolve(limits->get(index)));
        if (!s) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return s;
    };
    KPL::shared_ptr<IPDFDictionary> current = node;
    for (int depth = 0;; ++depth) {
        // Ends the descent on a Kids chain that is too deep or loops back on itself.
        if (depth > kMaxTreeDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFArray> kids = asArray(m_store->resolve(current->get("Kids")));
        const KPL::shared_ptr<IPDFArray> limits = asArray(m_store->resolve(current->get("Limits")));
        if (kids) {
            KPL::shared_ptr<IPDFDictionary> chosen;
            // Going from the last kid to the first finds the last one whose low limit is not above
            // the key. With kids a..c and f..h, the key "d" skips the second and picks the first,
            // whose high limit then becomes "d". This relies on Kids being in ascending order.
            for (uint32_t i = kids->getSize(); i-- > 0;) {
                const KPL::shared_ptr<IPDFDictionary> kid = asDictionaryOrStream(m_store->resolve(kids->get(i)));
                if (!kid) continue;
                const KPL::shared_ptr<IPDFArray> kidLimits = asArray(m_store->resolve(kid->get("Limits")));
                if (!kidLimits) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                if (compareKeys(key, std::string_view(limit(kidLimits, 0)->getStringRef())) < 0) continue;
                // A key in the gap after this kid belongs to it, so its high limit is raised on
                // the way down, before the pair is inserted further below.
                if (compareKeys(std::string_view(limit(kidLimits, 1)->getStringRef()), key) < 0) {
                    kidLimits->set(1, newKey());
                    m_store->markDirty(kidLimits);
                }
                chosen = kid;
                break;
            }
            if (chosen) {
                current = chosen;
                continue;
            }
            // Below every kid (or no kids): a new first leaf.
            KPL::shared_ptr<IPDFDictionary> leaf = IPDFDictionary::create(factory, 0);
            // The leaf holds a single pair, so the key is both its low and its high limit.
            KPL::shared_ptr<IPDFArray> leafLimits = IPDFArray::create(0, false);
            leafLimits->append(newKey());
            leafLimits->append(newKey());
            KPL::shared_ptr<IPDFArray> names = IPDFArray::create(0, false);
            names->append(newKey());
            names->append(leafValue);
            leaf->put("Limits", m_store->addObject(leafLimits));
            leaf->put("Names", m_store->addObject(names));
            // The key sorts before every kid's range, so the new leaf goes to the front to keep
            // Kids ascending.
            kids->insert(0, m_store->addObject(leaf));
            m_store->markDirty(kids);
            // A kid is entered only if its low limit is not above the key, so a low limit can need
            // lowering only at the node the walk started from.
            if (limits && compareKeys(key, std::string_view(limit(limits, 0)->getStringRef())) < 0) {
                limits->set(0, newKey());
                m_store->markDirty(limits);
            }
            return;
        }
        const KPL::shared_ptr<IPDFArray> names = asArray(m_store->resolve(current->get("Names")));
        if (!names) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Names alternates key and value; an odd element at the end is not counted as a pair.
        const uint32_t pairs = names->getSize() / 2;
        for (uint32_t i = pairs; i-- > 0;) {
            const KPL::shared_ptr<IPDFString> k = asString(m_store->resolve(names->get(2 * i)));
            if (!k) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            const int c = compareKeys(std::string_view(k->getStringRef()), key);
            // An existing key keeps its place and only its value changes, so no limits need
            // touching.
            if (c == 0) {
                names->set(2 * i + 1, leafValue);
                m_store->markDirty(names);
                return;
            }
            if (c > 0) continue;
            // Pair i is the last one with a smaller key, so the new pair goes right behind it.
            // With keys a, c and e, the key "d" stops at i = 1 and goes in at 4 and 5, moving "e"
            // from 4 to 6.
            names->insert(2 * i + 2, newKey());
            names->insert(2 * i + 3, leafValue);
            m_store->markDirty(names);
            if (limits && compareKeys(std::string_view(limit(limits, 1)->getStringRef()), key) < 0) {
                limits->set(1, newKey());
                m_store->markDirty(limits);
            }
            return;
        }
        // Reached when the leaf is empty or all its keys are greater, so the pair becomes the
        // first.
        names->insert(0, newKey());
        names->insert(1, leafValue);
        m_store->markDirty(names);
        if (limits && compareKeys(key, std::string_view(limit(limits, 0)->getStringRef())) < 0) {
            limits->set(0, newKey());
            m_store->markDirty(limits);
        }
        return;
    }
}

namespace {

// Walks Names (or Nums) pairs before Kids, each node once, at most kMaxTreeDepth deep.
template <class Visit>
void walkTree(const KPL::shared_ptr<IPDFObjectStore>& store, const KPL::shared_ptr<IPDFDictionary>& node,
              const char* leafKey, int depth, std::set<const IPDFObject*>& seen, const Visit& visit) {
    // Deeper nesting throws instead of being cut off, so a caller does not take a partial walk for
    // a whole one. Entries visited before that point have already been delivered.
    if (depth > CObjectStoreDictImplementation::kMaxTreeDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Nodes are told apart by object address. One listed twice or looping back to an ancestor is
    // passed over silently, so its entries are not delivered again.
    if (!seen.insert(node.get()).second) return;
    if (const KPL::shared_ptr<IPDFArray> pairs = asArray(store->resolve(node->get(leafKey)))) {
        const uint32_t n = pairs->getSize() / 2;
        for (uint32_t i = 0; i < n; ++i) {
            // Key and value are both resolved, so visitors receive the objects themselves and not
            // references. A pair whose value is the null object counts as absent.
            const KPL::shared_ptr<IPDFObject> key = store->resolve(pairs->get(2 * i));
            const KPL::shared_ptr<IPDFObject> value = store->resolve(pairs->get(2 * i + 1));
            if (!key || !value || value->getType() == ePDFNull) continue;
            visit(key, value);
        }
    }
    if (const KPL::shared_ptr<IPDFArray> kids = asArray(store->resolve(node->get("Kids"))))
        for (uint32_t i = 0; i < kids->getSize(); ++i)
            if (const KPL::shared_ptr<IPDFDictionary> kid = asDictionaryOrStream(store->resolve(kids->get(i))))
                walkTree(store, kid, leafKey, depth + 1, seen, visit);
}

}  // namespace

// The visitor gets this object as its first argument, so it can do without captures. Keys that are
// not strings are skipped, and m_lock is not taken here. The key text belongs to the key object,
// which the walk holds only during the call, so a visitor that wants to keep it should copy it.
void CObjectStoreDictImplementation::forEachNameTreeEntry(const KPL::shared_ptr<IPDFDictionary>& node,
                                                          const NameTreeVisitor& visitor) {
    if (!node || !visitor) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    std::set<const IPDFObject*> seen;
    walkTree(m_store, node, "Names", 0, seen,
             [&](const KPL::shared_ptr<IPDFObject>& key, const KPL::shared_ptr<IPDFObject>& value) {
                 if (key->getType() != ePDFString) return;
                 visitor(*this, static_cast<const IPDFString*>(key.get())->getStringRef(), value);
             });
}

// Integer keys are passed on as found, negative ones included, and a key present in two leaves is
// delivered twice; range checks and duplicates are left to the visitor.
void CObjectStoreDictImplementation::forEachNumberTreeEntry(const KPL::shared_ptr<IPDFDictionary>& node,
                                                            const NumberTreeVisitor& visitor) {
    if (!node || !visitor) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    std::set<const IPDFObject*> seen;
    walkTree(m_store, node, "Nums", 0, seen,
             [&](const KPL::shared_ptr<IPDFObject>& key, const KPL::shared_ptr<IPDFObject>& value) {
                 if (key->getType() != ePDFInteger) return;
                 visitor(*this, static_cast<const IPDFInteger*>(key.get())->getValue(), value);
             });
}

}  // namespace TulnOrvo

namespace KPL {

// end is exclusive, so index 3 with end 3 throws. A null item inside the range is reported as out
// of bounds too, so the result is non-null. fail sits in an unnamed namespace within TulnOrvo and
// is reachable here by its qualified name because both are in the same file.
shared_ptr<TulnOrvo::IPDFObject> CIndexedIterator::current() const {
    if (!container) TulnOrvo::fail(KPL_ERR_UNDEFINED, __LINE__);
    if (index >= end) TulnOrvo::fail(KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    shared_ptr<TulnOrvo::IPDFObject> item = container->get(index);
    if (!item) TulnOrvo::fail(KPL_ERR_OUT_OF_BOUNDS, __LINE__);
    return item;
}

}  // namespace KPL
