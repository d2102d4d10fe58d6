// An ordered collection with enumerators that keep it alive. Insertion and
// removal go through an enumerator: before, and of, the element it handed
// out last, so that a caller who walked to a neighbour edits there.
// Enumerators hold positions, not pointers into the storage: a change
// through another path moves them but never leaves them dangling.
// Not locked: the owner of a collection guards it.
#pragma once

#include <cstdint>
#include <vector>

#include "kplenum.h"
#include "kplrcobject.h"

namespace KPL {

template <class T>
class IKPLCollection;

// An enumerator of a collection, with the position of the element it handed out last.
template <class T>
class IKPLCollectionEnum : public IInputEnumRC<T> {
public:
    // The index of the element handed out last; false before the first.
    virtual bool getLastIndex(uint64_t& index) const = 0;
};

template <class T>
class IKPLCollection : public virtual IRCObject {
public:
    virtual shared_ptr<IKPLCollectionEnum<T>> getEnumerator() = 0;
    virtual uint64_t getCount() const = 0;
    virtual void clear() = 0;
    // Before the element the enumerator handed out last (at its position when
    // it handed out none), or at the end without an enumerator. False for an
    // enumerator of another collection or past the end.
    virtual bool insert(const T& element, IKPLCollectionEnum<T>* at) = 0;
    virtual bool append(const T& element) = 0;
    // Removes the element the enumerator handed out last; false when it handed out none.
    virtual bool remove(IKPLCollectionEnum<T>* at) = 0;
};

// The list-backed collection (the name keeps its historical spelling).
template <class T>
class CKPLCollectionSinge : public IKPLCollection<T> {
    class CEnumerator : public IKPLCollectionEnum<T> {
    public:
        explicit CEnumerator(CKPLCollectionSinge* owner) : m_owner(owner) {}
        uint32_t getCount() const override { return uint32_t(m_owner->m_items.size()); }
        void reset() override { m_next = 0, m_last = kNone; }
        bool skip(uint32_t n) override {
            const uint64_t size = m_owner->m_items.size();
            const uint64_t left = m_next < size ? size - m_next : 0;
            m_next += n > left ? left : n;
            m_last = kNone;
            return n <= left;
        }
        bool next(T* out) override {
            if (m_next >= m_owner->m_items.size()) return false;
            if (out) *out = m_owner->m_items[m_next];
            m_last = m_next++;
            return true;
        }
        using IInputEnumRC<T>::next;
        bool getLastIndex(uint64_t& index) const override {
            if (m_last == kNone || m_last >= m_owner->m_items.size()) return false;
            index = m_last;
            return true;
        }

        static constexpr uint64_t kNone = ~uint64_t(0);
        shared_ptr<CKPLCollectionSinge> m_owner;
        uint64_t m_next = 0;
        uint64_t m_last = kNone;
    };

public:
    static shared_ptr<CKPLCollectionSinge> create() { return makeObject<CKPLCollectionSinge>(); }

    shared_ptr<IKPLCollectionEnum<T>> getEnumerator() override { return makeObject<CEnumerator>(this); }
    uint64_t getCount() const override { return m_items.size(); }
    void clear() override { m_items.clear(); }
    bool insert(const T& element, IKPLCollectionEnum<T>* at) override {
        if (!at) return append(element);
        auto* e = dynamic_cast<CEnumerator*>(at);
        if (!e || e->m_owner.get() != this) return false;
        uint64_t index = 0;
        if (!e->getLastIndex(index)) index = e->m_next;
        if (index > m_items.size()) return false;
        m_items.insert(m_items.begin() + std::ptrdiff_t(index), element);
        // The enumerator keeps to the element it stood at.
        if (e->m_last != CEnumerator::kNone) ++e->m_last;
        ++e->m_next;
        return true;
    }
    bool append(const T& element) override {
        m_items.push_back(element);
        return true;
    }
    bool remove(IKPLCollectionEnum<T>* at) override {
        auto* e = dynamic_cast<CEnumerator*>(at);
        uint64_t index = 0;
        if (!e || e->m_owner.get() != this || !e->getLastIndex(index)) return false;
        m_items.erase(m_items.begin() + std::ptrdiff_t(index));
        e->m_next = index;
        e->m_last = CEnumerator::kNone;
        return true;
    }

private:
    std::vector<T> m_items;
};

}  // namespace KPL
