// PDF dictionaries and streams: name keys in reusable slots, an ordered index
// once a dictionary passes 500 slots, and for streams the data stream.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kpllock.h"
#include "kplobject.h"
#include "pdfobjectsimpl.h"

namespace TulnOrvo {

namespace {

using Guard = std::lock_guard<KPL::CKPLSpinLock>;

// Lookups scan the slots linearly up to this many slots.
constexpr uint32_t kIndexThreshold = 500;
// Returned by findSlot when no slot holds the key. The get and remove methods treat it as an
// absent entry; store answers it by choosing an empty slot or appending one.
constexpr uint32_t kNoSlot = UINT32_MAX;

// Base of both dictionaries and streams. An entry is one slot number shared by m_keys and
// m_values, and a null key marks the slot as empty. Removal empties a slot without moving the
// others, so the slot numbers kept in the index and in iterators go on naming the same entries.
// Three things must change together under m_lock: the two lists, which keep equal lengths, the
// count of empty slots, and the index once it exists.
template <class I>
class CPDFDictionaryCommon : public pdfimpl::CPDFObjectImpl<I>,
                             public IDictStoredObjectProvider,
                             public pdfimpl::CContainerBase {
public:
    // The hint creates real empty slots, not just reserved room. With a hint of 4, getLength
    // returns 4 at once while getKey gives null for slots 0 to 3; the first store fills slot 0 and
    // leaves m_freeSlots at 3.
    CPDFDictionaryCommon(KPL::IKPLClassFactory* factory, uint32_t slotHint) : m_factory(factory) {
        m_keys.resize(slotHint);
        m_values.resize(slotHint);
        m_freeSlots = slotHint;
    }
    ~CPDFDictionaryCommon() override { pdfimpl::releaseElements(m_values); }

    bool isExecutable() const override { return false; }

    bool containsReferences() const override {
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        return pdfimpl::elementsContainReferences(m_values);
    }

    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        if (!out) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        if (m_keys.size() != m_values.size())
            PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "Dictionary internal length mismatch");
        // The number written is the slot count, empty slots included, so 2 entries in 4 slots give
        // "4 dict begin". PostScript takes it as a capacity, so a figure above the number of
        // entries does no harm.
        pdfimpl::checkFormatted(out->writeFormatted("%u dict begin\n", m_keys.size()));
        for (uint32_t i = 0; i < m_keys.size(); ++i) {
            const KPL::shared_ptr<IPDFName>& key = m_keys.data()[i];
            if (!key) continue;
            pdfimpl::writeName(*out, key->getStringRef(), false);
            KPL::shared_ptr<IPDFObject> value = m_values.data()[i].getObject();
            const EPDFObjectType t = value->getType();
            // PostScript would run a bare executable name or operator while the dictionary is
            // being built. Wrapped in braces it becomes a procedure, which def stores without
            // running it.
            if ((t == ePDFName || t == ePDFOperator) && value->isExecutable()) {
                pdfimpl::writeChecked(*out, "{ ");
                value->writePostScript(out);
                pdfimpl::writeChecked(*out, "} ");
            } else {
                value->writePostScript(out);
            }
            pdfimpl::writeChecked(*out, "def\n");
        }
        // Pushes the finished dictionary on the operand stack before closing its scope, so that a
        // nested dictionary is there as the value for the def of the dictionary around it.
        pdfimpl::writeChecked(*out, "currentdict end ");
        return true;
    }

    // Counts slots, not entries, since it is the upper bound for slot numbers. Callers walking
    // from 0 to this value must expect a null key from getKey wherever a slot is empty.
    uint32_t getLength() const override {
        Guard g(m_lock);
        return m_keys.size();
    }

    KPL::shared_ptr<IPDFName> getKey(uint32_t slot) const override {
        Guard g(m_lock);
        if (slot >= m_keys.size()) return nullptr;
        return m_keys.data()[slot];
    }

    KPL::shared_ptr<IPDFObject> getValue(uint32_t slot) const override {
        Guard g(m_lock);
        if (slot >= m_keys.size() || !m_keys.data()[slot]) return nullptr;
        return m_values.data()[slot].getObject();
    }

    // Unlike getValue, which answers null, this throws for an empty slot or one past the end,
    // because a type has no value to spare for "nothing here".
    EPDFObjectType getValueType(uint32_t slot) const override {
        Guard g(m_lock);
        if (slot >= m_keys.size() || !m_keys.data()[slot]) PDFOBJ_THROW(KPL::KPL_ERR_OUT_OF_BOUNDS);
        return m_values.data()[slot].getType();
    }

    // Keys are matched by their text and not by the identity of the name object, so two separate
    // names with equal text reach the same entry.
    KPL::shared_ptr<IPDFObject> get(const KPL::shared_ptr<IPDFName>& key) const override {
        if (!key) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        return get(std::string_view(key->getStringRef()));
    }
    KPL::shared_ptr<IPDFObject> get(std::string_view key) const override {
        Guard g(m_lock);
        const uint32_t slot = findSlot(key);
        if (slot == kNoSlot) return nullptr;
        return m_values.data()[slot].getObject();
    }
    KPL::shared_ptr<IPDFObject> get(const char* key) const override {
        if (!key) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        return get(std::string_view(key));
    }

    void put(const KPL::shared_ptr<IPDFName>& key, const KPL::shared_ptr<IPDFObject>& value) override {
        if (!key || !value) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        // Runs before m_lock is taken: the search locks the containers reached from the value one
        // after another, and holding this lock meanwhile could deadlock with another thread
        // inserting the opposite way. It also comes before the store, so the members are marked by
        // the time the link exists.
        pdfimpl::noteCycle(*this, value.get());
        CStoredObject stored;
        stored.set(value);
        store(key, std::move(stored));
    }
    void put(std::string_view key, const KPL::shared_ptr<IPDFObject>& value) override {
        // Refused before the key is looked up, so that no name is made for it.
        if (!value) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::noteCycle(*this, value.get());
        CStoredObject stored;
        stored.set(value);
        {
            Guard g(m_lock);
            const uint32_t slot = findSlot(key);
            if (slot != kNoSlot) {
                // The key is already present, so the value is replaced in place and the existing
                // name object stays. This path makes no new name.
                m_values.data()[slot] = std::move(stored);
                return;
            }
        }
        // The name is made outside the lock; store looks the key up again.
        store(IPDFName::create(m_factory, key), std::move(stored));
    }
    void put(const char* key, const KPL::shared_ptr<IPDFObject>& value) override {
        if (!key) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        put(std::string_view(key), value);
    }

    void remove(const KPL::shared_ptr<IPDFName>& key) override {
        if (!key) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        remove(std::string_view(key->getStringRef()));
    }
    void remove(std::string_view key) override {
        Guard g(m_lock);
        const uint32_t slot = findSlot(key);
        if (slot == kNoSlot) return;
        // The index must lose the key along with the slot. A stale entry would lead later lookups
        // to an empty slot, or to a different key once store has reused that slot.
        if (m_index) {
            auto it = m_index->find(key);
            if (it != m_index->end()) m_index->erase(it);
        }
        m_keys.data()[slot].reset();
        m_values.data()[slot].clear();
        ++m_freeSlots;
    }
    void remove(const char* key) override {
        if (!key) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        remove(std::string_view(key));
    }

    void copyEntry(const KPL::shared_ptr<IPDFDictionary>& source, uint32_t slot) override {
        const IPDFDictionary* src = source.get();
        const auto* provider = dynamic_cast<const IDictStoredObjectProvider*>(src);
        // The source must offer its stored values through the provider interface, and copying a
        // dictionary's entry onto itself is refused. A null source fails the same test, because
        // dynamic_cast of a null pointer gives null.
        if (!provider || src == static_cast<const IPDFDictionary*>(this)) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        KPL::shared_ptr<IPDFName> key;
        CStoredObject value;
        // Takes the entry under the source's lock, which is released again before store locks this
        // dictionary. The two locks are not held together, so copies running in opposite
        // directions cannot block each other. An empty or out of range slot throws here, with this
        // dictionary still unchanged.
        provider->copyStoredEntry(slot, key, value);
        pdfimpl::noteCycle(*this, value.peekObject());
        store(key, std::move(value));
    }

    // A number cannot hold a container, so unlike put this goes to store without a cycle search.
    void putInteger(const KPL::shared_ptr<IPDFName>& key, int32_t value) override {
        if (!key) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        CStoredObject stored;
        stored.setInteger(value);
        store(key, std::move(stored));
    }

    void putReal(const KPL::shared_ptr<IPDFName>& key, double value) override {
        if (!key) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        store(key, CStoredObject::makeReal(value));
    }

    bool containsContainer(const KPL::shared_ptr<IPDFObject>& container) const override {
        if (!container || !pdfimpl::isContainerKind(container->getType())) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        return pdfimpl::elementsContainContainer(m_values, container);
    }

    // The iterator keeps a counted reference to the dictionary and the slot count of this moment,
    // so slots appended later are not visited. Empty slots at the front are skipped; if all are
    // empty, the position ends up equal to that of end().
    PDFDictionaryIterator begin() const override {
        PDFDictionaryIterator it;
        it.dictionary = selfDictionary();
        Guard g(m_lock);
        it.slotCount = m_keys.size();
        while (it.position < it.slotCount && !m_keys.data()[it.position]) ++it.position;
        return it;
    }

    PDFDictionaryIterator end() const override {
        PDFDictionaryIterator it;
        it.dictionary = selfDictionary();
        Guard g(m_lock);
        it.slotCount = it.position = m_keys.size();
        return it;
    }

    CStoredObject* getStoredObject(uint32_t slot) override {
        Guard g(m_lock);
        if (slot >= m_keys.size() || !m_keys.data()[slot]) PDFOBJ_THROW(KPL::KPL_ERR_OUT_OF_BOUNDS);
        return &m_values.data()[slot];
    }

    KPL::CKPLSpinLock& elementLock() const noexcept override { return m_lock; }
    // Takes no lock itself: the caller must hold elementLock while using the list. The const is
    // cast away because releaseCycleMember moves values out of members it reaches through const
    // pointers.
    KPL::CKPLVector<CStoredObject, 1>& elementWords() const noexcept override {
        return const_cast<KPL::CKPLVector<CStoredObject, 1>&>(m_values);
    }

    void copyStoredEntry(uint32_t slot, KPL::shared_ptr<IPDFName>& key, CStoredObject& value) const override {
        Guard g(m_lock);
        if (slot >= m_keys.size() || !m_keys.data()[slot]) PDFOBJ_THROW(KPL::KPL_ERR_OUT_OF_BOUNDS);
        key = m_keys.data()[slot];
        value = m_values.data()[slot];
    }

protected:
    KPL::shared_ptr<IPDFDictionary> selfDictionary() const {
        return KPL::shared_ptr<IPDFDictionary>(
            const_cast<IPDFDictionary*>(static_cast<const IPDFDictionary*>(this)));
    }

    // The slot holding the key text, or kNoSlot; under the lock.
    uint32_t findSlot(std::string_view text) const {
        // The index is built by the first lookup that finds more than 500 slots: at 500 the scan
        // is still used, at 501 the map is. Empty slots count towards this, and once built the
        // index is kept for the life of the dictionary.
        if (!m_index && m_keys.size() > kIndexThreshold) {
            // Filled as a local and moved into m_index when complete, so an allocation failure
            // part way leaves no half-filled index that would report existing keys as missing.
            auto index = std::make_unique<Index>();
            for (uint32_t i = 0; i < m_keys.size(); ++i)
                if (const auto& k = m_keys.data()[i]) (*index)[k->getStringRef()] = i;
            m_index = std::move(index);
        }
        if (m_index) {
            auto it = m_index->find(text);
            return it == m_index->end() ? kNoSlot : it->second;
        }
        for (uint32_t i = 0; i < m_keys.size(); ++i) {
            const auto& k = m_keys.data()[i];
            if (k && std::string_view(k->getStringRef()) == text) return i;
        }
        return kNoSlot;
    }

    // Puts a ready value under the key: its slot, the first empty slot, or a new one.
    void store(const KPL::shared_ptr<IPDFName>& key, CStoredObject&& value) {
        Guard g(m_lock);
        const std::string_view text(key->getStringRef());
        uint32_t slot = findSlot(text);
        // The count spares the scan for an empty slot when there is none. If the key was found,
        // this block and the append below are both passed over and just the value changes, keeping
        // the old name object.
        if (slot == kNoSlot && m_freeSlots > 0) {
            for (uint32_t i = 0; i < m_keys.size(); ++i) {
                if (!m_keys.data()[i]) {
                    slot = i;
                    break;
                }
            }
            if (slot != kNoSlot) {
                // Comes first because it can throw on allocation; the key list and the count are
                // then still untouched.
                if (m_index) m_index->emplace(text, slot);
                m_keys.data()[slot] = key;
                m_values.data()[slot].clear();
                --m_freeSlots;
            }
        }
        if (slot == kNoSlot) {
            // A failed allocation part way leaves both lists and the index as they were.
            m_keys.push_back(key);
            try {
                m_values.push_back(CStoredObject());
                if (m_index) m_index->emplace(text, m_keys.size() - 1);
            } catch (...) {
                // Equal lengths mean that the value was appended and the index insertion failed,
                // so both lists shrink. If the value append itself failed, say with 6 keys and 5
                // values, just the key is taken back.
                if (m_values.size() == m_keys.size()) m_values.pop_back();
                m_keys.pop_back();
                throw;
            }
            if (m_keys.size() != m_values.size())
                PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "Invalid internal state in dictionary");
            slot = m_keys.size() - 1;
        }
        m_values.data()[slot] = std::move(value);
    }

    // Feeds the entries in ascending key order, from "Dict" to "EndDict"; under the lock.
    void hashEntries(uint64_t& state) const {
        std::vector<std::string_view> texts;
        for (const auto& k : m_keys)
            if (k) texts.emplace_back(k->getStringRef());
        // Sorting makes the hash independent of slot positions: a dictionary filled with B then A
        // hashes like one filled with A then B. The views point into the names held by m_keys,
        // which the lock keeps in place.
        std::sort(texts.begin(), texts.end());
        pdfimpl::feed(state, "Dict");
        for (std::string_view text : texts) {
            pdfimpl::feed(state, text);
            const uint32_t slot = findSlot(text);
            if (slot == kNoSlot)
                PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "Missing dictionary slot for the given key");
            pdfimpl::hashObject(*m_values.data()[slot].getObject(), state);
        }
        pdfimpl::feed(state, "EndDict");
    }

    // Copies the entries into a new dictionary of the same kind (not yet shared).
    void copyEntriesTo(CPDFDictionaryCommon& target, bool deep) const {
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        Guard gt(target.m_lock);
        target.m_keys = m_keys;
        target.m_values = m_values;
        uint32_t empty = 0;
        for (uint32_t i = 0; i < m_keys.size(); ++i) {
            if (!m_keys.data()[i]) ++empty;
            if (deep) {
                if (IPDFObject* o = m_values.data()[i].peekObject()) target.m_values.data()[i].set(o->deepClone());
            }
        }
        target.m_freeSlots = empty;
        // Any index of the target would describe its former slots. The next lookup builds a new
        // one if the size calls for it.
        target.m_index.reset();
    }

    using Index = std::map<KPL::KPLSysString, uint32_t, std::less<>>;

    mutable KPL::CKPLSpinLock m_lock;
    KPL::IKPLClassFactory* m_factory;  // not counted: it outlives its objects
    KPL::CKPLVector<KPL::shared_ptr<IPDFName>, 1> m_keys;
    KPL::CKPLVector<CStoredObject, 1> m_values;
    // Number of null entries in m_keys. If it were too low, store would append although a slot is
    // empty; if too high, it would scan the list for nothing.
    uint32_t m_freeSlots = 0;
    // Null until findSlot builds it. Mutable because lookups from const methods create it, which
    // is why they too need the lock.
    mutable std::unique_ptr<Index> m_index;
};

class CPDFDictionary : public CPDFDictionaryCommon<IPDFDictionary> {
public:
    using CPDFDictionaryCommon::CPDFDictionaryCommon;

    EPDFObjectType getType() const override { return ePDFDictionary; }

    KPL::shared_ptr<IPDFObject> clone() const override {
        auto copy = pdfimpl::makeContainer<CPDFDictionary>(m_factory, 0u);
        copyEntriesTo(*copy, false);
        return copy;
    }
    KPL::shared_ptr<IPDFObject> deepClone() const override {
        auto copy = pdfimpl::makeContainer<CPDFDictionary>(m_factory, 0u);
        copyEntriesTo(*copy, true);
        return copy;
    }

    void hash(uint64_t& state) const override {
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        hashEntries(state);
    }
};

class CPDFStream : public CPDFDictionaryCommon<IPDFStream> {
public:
    // Null data is accepted here; getStream, getRandomAccessStream, clone and hash then throw an
    // invalid object error when they are called.
    CPDFStream(KPL::IKPLClassFactory* factory, KPL::shared_ptr<KPL::IInputStream> data, uint32_t slotHint)
        : CPDFDictionaryCommon(factory, slotHint), m_data(std::move(data)) {}

    EPDFObjectType getType() const override { return ePDFStream; }

    KPL::shared_ptr<IPDFObject> clone() const override { return copyStream(false); }
    KPL::shared_ptr<IPDFObject> deepClone() const override { return copyStream(true); }

    // Always throws, so writing a dictionary that has a stream among its values fails as well,
    // after part of the output has already been written.
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>&) const override {
        PDFOBJ_THROW(KPL::KPL_ERR_UNSUPPORTED);
    }

    KPL::shared_ptr<KPL::IInputStream> getStream() const override {
        if (!m_data) PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "Stream missing from IPDFStream object");
        return cloneData();
    }

    KPL::shared_ptr<KPL::IRAInputStream> getRandomAccessStream() const override {
        if (!m_data) PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "Stream missing from IPDFStream object");
        // The copy is made from a clone: reading the data stream itself would
        // leave it at its end for every later reader.
        KPL::shared_ptr<KPL::IInputStream> copy = cloneData();
        // The stored stream decides the path: if it cannot seek, a random access stream is made
        // from the clone. If it can, its clone must be able to as well, and a clone that cannot is
        // an error.
        if (!dynamic_cast<KPL::IRAInputStream*>(m_data.get())) return KPL::makeRandomAccessStream(m_factory, copy);
        auto seekable = KPL::objectCast<KPL::IRAInputStream>(std::move(copy));
        if (!seekable) PDFOBJ_THROW(KPL::KPL_ERR_UNDEFINED);
        return seekable;
    }

    void hash(uint64_t& state) const override {
        pdfimpl::CNestingGuard nesting(this);
        // Sets a stream apart from a plain dictionary with the same entries, whose hash input
        // starts with "Dict".
        pdfimpl::feed(state, "Stream");
        {
            // The lock covers the entries alone. The content hash may read the whole stream, and
            // m_data is const after construction, so that part runs without holding up other users
            // of the dictionary.
            Guard g(m_lock);
            hashEntries(state);
        }
        uint64_t contentHash = 0;
        KPL::shared_ptr<KPL::IInputStream> data = getStream();
        if (!data->computeHash(contentHash)) PDFOBJ_THROW(KPL::KPL_ERR_IO);
        pdfimpl::feedValue(state, contentHash);
    }

private:
    KPL::shared_ptr<KPL::IInputStream> cloneData() const {
        KPL::shared_ptr<KPL::IKPLObject> copy;
        if (!m_data->clone(copy, m_factory) || !copy) PDFOBJ_THROW(KPL::KPL_ERR_UNDEFINED);
        auto stream = KPL::objectCast<KPL::IInputStream>(std::move(copy));
        if (!stream) PDFOBJ_THROW(KPL::KPL_ERR_UNDEFINED);
        return stream;
    }

    KPL::shared_ptr<IPDFObject> copyStream(bool deep) const {
        if (!m_data) PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "IPDFStream has missing stream");
        auto copy = pdfimpl::makeContainer<CPDFStream>(m_factory, cloneData(), 0u);
        copyEntriesTo(*copy, deep);
        return copy;
    }

    const KPL::shared_ptr<KPL::IInputStream> m_data;
};

}  // namespace

// Moves to the next filled slot within the slot count taken at the start. With slots A, empty, C
// the position goes 0, 2, 3, and 3 equals end(). Stepping on from there throws.
PDFDictionaryIterator& PDFDictionaryIterator::operator++() {
    if (position >= slotCount) PDFOBJ_THROW(KPL::KPL_ERR_OUT_OF_BOUNDS);
    ++position;
    while (position < slotCount && dictionary && !dictionary->getKey(position)) ++position;
    return *this;
}

KPL::shared_ptr<IPDFName> PDFDictionaryIterator::getKey() const {
    return dictionary ? dictionary->getKey(position) : nullptr;
}

KPL::shared_ptr<IPDFObject> PDFDictionaryIterator::getValue() const {
    return dictionary ? dictionary->getValue(position) : nullptr;
}

KPL::shared_ptr<IPDFDictionary> IPDFDictionary::create(KPL::IKPLClassFactory* factory, uint32_t slotHint) {
    if (!factory) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    return pdfimpl::makeContainer<CPDFDictionary>(factory, slotHint);
}

KPL::shared_ptr<IPDFStream> IPDFStream::create(KPL::IKPLClassFactory* factory,
                                               const KPL::shared_ptr<KPL::IInputStream>& data, uint32_t slotHint) {
    if (!factory) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    return pdfimpl::makeContainer<CPDFStream>(factory, data, slotHint);
}

}  // namespace TulnOrvo
