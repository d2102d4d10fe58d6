// An ordered collection with enumerators that keep it alive. Insertion and
// removal go through an enumerator: before, and of, the element it handed
// out last, so that a caller who walked to a neighbour edits there.
// Not locked: the owner of a collection guards it.
#pragma once

#include <cstdint>
#include <memory>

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

// The list-backed collection (the name keeps its historical spelling): a
// doubly linked list behind a sentinel. Enumerators hold the node they stand
// on, so an edit through another path never leaves them dangling: a node
// taken out of the list stays readable by whoever holds it and remembers its
// successor, and an edit through an enumerator standing on it is refused.
template <class T>
class CKPLCollectionSinge : public IKPLCollection<T> {
    struct Node {
        T value{};
        Node* prev = nullptr;
        std::shared_ptr<Node> next;
        bool linked = false;
        Node() = default;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        // A chain only this node holds (nodes taken out one after another)
        // is let go one by one, never by nesting.
        ~Node() {
            std::shared_ptr<Node> n = std::move(next);
            while (n && n.use_count() == 1) {
                std::shared_ptr<Node> after = std::move(n->next);
                n = std::move(after);
            }
        }
    };

    class CEnumerator : public IKPLCollectionEnum<T> {
    public:
        explicit CEnumerator(CKPLCollectionSinge* owner) : m_owner(owner), m_at(owner->m_head) {}
        uint32_t getCount() const override { return uint32_t(m_owner->m_count); }
        void reset() override { m_at = m_owner->m_head, m_handed = false; }
        bool skip(uint32_t n) override {
            uint32_t i = 0;
            while (i < n && next(nullptr)) ++i;
            m_handed = false;
            return i == n;
        }
        bool next(T* out) override {
            std::shared_ptr<Node> n = following();
            if (!n) return false;
            if (out) *out = n->value;
            m_at = std::move(n);
            m_handed = true;
            return true;
        }
        using IInputEnumRC<T>::next;
        bool getLastIndex(uint64_t& index) const override {
            if (!m_handed || !m_at->linked) return false;
            uint64_t i = 0;
            for (const Node* n = m_owner->m_head->next.get(); n; n = n->next.get(), ++i)
                if (n == m_at.get()) return index = i, true;
            return false;
        }

        // The node the next hand-out gives: after the one stood on, or, when
        // that one was taken out, the first of its remembered successors
        // still in the list.
        std::shared_ptr<Node> following() const {
            std::shared_ptr<Node> n = m_at->next;
            if (!m_at->linked)
                while (n && !n->linked) n = n->next;
            return n;
        }

        shared_ptr<CKPLCollectionSinge> m_owner;
        std::shared_ptr<Node> m_at;  // the sentinel before the first hand-out
        bool m_handed = false;       // m_at was handed out and not edited away
    };

public:
    static shared_ptr<CKPLCollectionSinge> create() { return makeObject<CKPLCollectionSinge>(); }

    CKPLCollectionSinge() { m_head->linked = true; }
    CKPLCollectionSinge(const CKPLCollectionSinge&) = delete;
    CKPLCollectionSinge& operator=(const CKPLCollectionSinge&) = delete;
    ~CKPLCollectionSinge() override { unlinkAll(); }

    shared_ptr<IKPLCollectionEnum<T>> getEnumerator() override { return makeObject<CEnumerator>(this); }
    uint64_t getCount() const override { return m_count; }
    void clear() override { unlinkAll(); }
    bool insert(const T& element, IKPLCollectionEnum<T>* at) override {
        if (!at) return append(element);
        auto* e = dynamic_cast<CEnumerator*>(at);
        if (!e || e->m_owner.get() != this || !e->m_at->linked) return false;
        // Before the element handed out last, or before what comes next (the
        // enumerator then steps over the new one).
        Node* before = e->m_handed ? e->m_at->prev : e->m_at.get();
        std::shared_ptr<Node> n = linkAfter(before, element);
        if (!e->m_handed) e->m_at = std::move(n);
        return true;
    }
    bool append(const T& element) override {
        linkAfter(m_tail, element);
        return true;
    }
    bool remove(IKPLCollectionEnum<T>* at) override {
        auto* e = dynamic_cast<CEnumerator*>(at);
        if (!e || e->m_owner.get() != this || !e->m_handed || !e->m_at->linked) return false;
        Node* n = e->m_at.get();
        Node* prev = n->prev;
        // The node keeps its successor for enumerators that stand on it.
        prev->next = n->next;
        if (n->next) n->next->prev = prev;
        else m_tail = prev;
        n->linked = false;
        n->prev = nullptr;
        --m_count;
        e->m_at = prev == m_head.get() ? m_head : prevOwner(prev);
        e->m_handed = false;
        return true;
    }

private:
    std::shared_ptr<Node> linkAfter(Node* before, const T& element) {
        auto n = std::make_shared<Node>();
        n->value = element;
        n->linked = true;
        n->prev = before;
        n->next = std::move(before->next);
        if (n->next) n->next->prev = n.get();
        else m_tail = n.get();
        before->next = n;
        ++m_count;
        return n;
    }
    // The owning pointer of a linked node other than the sentinel.
    static std::shared_ptr<Node> prevOwner(Node* node) { return node->prev->next; }
    // Iterative, so a long list never nests its nodes' destruction; nodes an
    // enumerator still holds forget their successors and end its walk.
    void unlinkAll() {
        std::shared_ptr<Node> n = std::move(m_head->next);
        while (n) {
            std::shared_ptr<Node> next = std::move(n->next);
            n->linked = false;
            n->prev = nullptr;
            n = std::move(next);
        }
        m_tail = m_head.get();
        m_count = 0;
    }

    std::shared_ptr<Node> m_head = std::make_shared<Node>();
    Node* m_tail = m_head.get();
    uint64_t m_count = 0;
};

}  // namespace KPL
