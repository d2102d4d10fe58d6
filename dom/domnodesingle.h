// The node template: CDOMNodeSingle<T> lays the machinery every node shares
// (tree links, property store, user value, flags, destruction listeners) over
// a node class T that implements one kind interface (T supplies getNodeType,
// getBounds, init, clone and the kind's own operations). Objects are made as
// makeObject<CDOMNodeSingle<T>>().
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <utility>

#include "domnode.h"
#include "domnodeprops.h"
#include "kplerror.h"
#include "kpllock.h"

namespace KPL {

// The flag word is read with acquire and changed with release: a thread that
// sees a node completed sees every child link stored before (the sequential
// reader polls a tree another thread is building).
class CDOMNodeFlags : public IDOMNodeFlags {
public:
    bool getFlag(uint32_t bit) const override {
        return (m_word.load(std::memory_order_acquire) >> (bit & 31u)) & 1u;
    }
    void setFlag(uint32_t bit, bool on) override {
        bit &= 31u;
        if (bit < 8) return;  // the node's own bits
        setBit(bit, on);
    }
    uint32_t getWord() const { return m_word.load(std::memory_order_acquire); }
    void setWord(uint32_t word) { m_word.store(word, std::memory_order_release); }
    void setBit(uint32_t bit, bool on) {
        if (on)
            m_word.fetch_or(1u << bit, std::memory_order_release);
        else
            m_word.fetch_and(~(1u << bit), std::memory_order_release);
    }

private:
    std::atomic<uint32_t> m_word{0};
};

// An owning first-child or next-sibling link. The one thread that edits a
// tree stores a link with release once the node it names is in place (parent
// and siblings set); a reader on another thread loads it with acquire, so a
// node it reaches is one the editor finished linking.
class CDOMNodeLink {
public:
    CDOMNodeLink() = default;
    CDOMNodeLink(const CDOMNodeLink&) = delete;
    CDOMNodeLink& operator=(const CDOMNodeLink&) = delete;
    ~CDOMNodeLink() { store(nullptr); }

    IDOMNode* get() const noexcept { return m_node.load(std::memory_order_acquire); }
    shared_ptr<IDOMNode> load() const noexcept { return shared_ptr<IDOMNode>(get()); }
    operator shared_ptr<IDOMNode>() const noexcept { return load(); }
    explicit operator bool() const noexcept { return get() != nullptr; }
    IDOMNode* operator->() const noexcept { return get(); }
    bool operator==(const shared_ptr<IDOMNode>& node) const noexcept { return get() == node.get(); }

    CDOMNodeLink& operator=(shared_ptr<IDOMNode> node) noexcept {
        store(node.detach());
        return *this;
    }
    // Hands over the held reference; the link becomes empty.
    [[nodiscard]] IDOMNode* detach() noexcept { return m_node.exchange(nullptr, std::memory_order_acq_rel); }

private:
    void store(IDOMNode* node) noexcept {
        if (IDOMNode* old = m_node.exchange(node, std::memory_order_acq_rel)) old->release();
    }

    std::atomic<IDOMNode*> m_node{nullptr};
};

// The state and the operation bodies shared by every node class. The bodies
// take the node itself (`self`) and reach other nodes only through IDOMNode;
// `self` is null for an object that carries the machinery without being a
// node (the catalog).
class CDOMNodeState {
public:
    CDOMNodeState() = default;
    CDOMNodeState(const CDOMNodeState&) = delete;
    CDOMNodeState& operator=(const CDOMNodeState&) = delete;

    // Listeners, then the children (released one at a time from the front, and
    // without nesting past a fixed depth), then the properties and the node's
    // own next sibling.
    void teardown(IDOMNode* self) noexcept;

    bool getProperty(std::string_view name, PValue& value) const;
    void setProperty(std::string_view name, const PValue& value);
    void removeProperty(std::string_view name);
    shared_ptr<IInputEnumRC<KPLSysString>> enumerateProperties() const;

    shared_ptr<IDOMNode> getNextChild(const shared_ptr<IDOMNode>& child) const;
    shared_ptr<IDOMNode> getPreviousChild(const shared_ptr<IDOMNode>& child) const;
    void insertAfter(IDOMNode* self, const shared_ptr<IDOMNode>& previous, const shared_ptr<IDOMNode>& child,
                     bool checkCompleted);
    shared_ptr<IDOMNode> extractChild(IDOMNode* self, const shared_ptr<IDOMNode>& child);
    void replaceChild(IDOMNode* self, const shared_ptr<IDOMNode>& oldChild, const shared_ptr<IDOMNode>& newChild);
    bool isAncestorOf(const IDOMNode* self, const shared_ptr<IDOMNode>& node) const;
    bool copyNodeProperties(const IDOMNode* source);

    void addListener(DOMNodeListener callback, void* context);
    void removeListener(DOMNodeListener callback, void* context);

    CDOMNodeLink m_firstChild;
    IDOMNode* m_lastChild = nullptr;
    CDOMNodeLink m_nextSibling;
    IDOMNode* m_previousSibling = nullptr;
    IDOMNode* m_parent = nullptr;
    std::unique_ptr<CKPLNodeProperties> m_properties;
    void* m_userValue = nullptr;
    mutable CDOMNodeFlags m_flags;
    CKPLSpinLock m_listenerLock;
    using ListenerList = std::list<std::pair<DOMNodeListener, void*>>;
    std::unique_ptr<ListenerList> m_listeners;
};

// Tree-wide operations over IDOMNode (iterative: neither the length of a
// sibling chain nor the depth of a tree turns into stack depth).
shared_ptr<IDOMNode> cloneNodeOf(const IDOMNode* node, IKPLClassFactory* factory);
shared_ptr<IDOMNode> cloneDeepOf(const IDOMNode* node, IKPLClassFactory* factory);
void setCompletedRecursiveOf(IDOMNode* node, bool completed);
void findChildrenOfTypeOf(const IDOMNode* node, int32_t type, DOMNodeVector& result, bool followForms);
bool walkTreeOf(IDOMNode* node, DOMNodeWalkCallback callback, void* userData, bool visitBrushes, bool visitForms);

template <class T>
class CDOMNodeSingle : public T {
public:
    CDOMNodeSingle() = default;
    ~CDOMNodeSingle() override { m_node.teardown(this); }

    void* getUserValue() const override { return m_node.m_userValue; }
    void setUserValue(void* value) override { m_node.m_userValue = value; }

    bool getProperty(std::string_view name, PValue& value) const override { return m_node.getProperty(name, value); }
    void setProperty(std::string_view name, const PValue& value) override { m_node.setProperty(name, value); }
    void removeProperty(std::string_view name) override { m_node.removeProperty(name); }
    shared_ptr<IInputEnumRC<KPLSysString>> enumerateProperties() const override {
        return m_node.enumerateProperties();
    }

    bool hasChildren() const override { return bool(m_node.m_firstChild); }
    shared_ptr<IDOMNode> getParent() const override { return shared_ptr<IDOMNode>(m_node.m_parent); }
    shared_ptr<IDOMNode> getFirstChild() const override { return m_node.m_firstChild; }
    shared_ptr<IDOMNode> getLastChild() const override { return shared_ptr<IDOMNode>(m_node.m_lastChild); }
    shared_ptr<IDOMNode> getNextChild(const shared_ptr<IDOMNode>& child) const override {
        return m_node.getNextChild(child);
    }
    shared_ptr<IDOMNode> getPreviousChild(const shared_ptr<IDOMNode>& child) const override {
        return m_node.getPreviousChild(child);
    }
    shared_ptr<IDOMNode> getPreviousSibling() const override {
        return shared_ptr<IDOMNode>(m_node.m_previousSibling);
    }
    shared_ptr<IDOMNode> getNextSibling() const override { return m_node.m_nextSibling; }

    void appendChild(const shared_ptr<IDOMNode>& child) override {
        m_node.insertAfter(this, shared_ptr<IDOMNode>(m_node.m_lastChild), child, true);
    }
    void insertAfter(const shared_ptr<IDOMNode>& previous, const shared_ptr<IDOMNode>& child,
                     bool checkCompleted) override {
        m_node.insertAfter(this, previous, child, checkCompleted);
    }
    shared_ptr<IDOMNode> extractChild(const shared_ptr<IDOMNode>& child) override {
        return m_node.extractChild(this, child);
    }
    void replaceChild(const shared_ptr<IDOMNode>& oldChild, const shared_ptr<IDOMNode>& newChild) override {
        m_node.replaceChild(this, oldChild, newChild);
    }

    bool isCompleted() const override { return m_node.m_flags.getFlag(0); }
    void setCompleted() override { m_node.m_flags.setBit(0, true); }
    IDOMNodeFlags* getFlags() const override { return &m_node.m_flags; }

    void setParent(IDOMNode* parent) override { m_node.m_parent = parent; }
    void setPreviousSibling(IDOMNode* previous) override { m_node.m_previousSibling = previous; }
    void setNextSibling(const shared_ptr<IDOMNode>& next) override { m_node.m_nextSibling = next; }

    bool isAncestorOf(const shared_ptr<IDOMNode>& node) const override { return m_node.isAncestorOf(this, node); }
    bool copyNodeProperties(const IDOMNode* source) override { return m_node.copyNodeProperties(source); }

    shared_ptr<IDOMNode> cloneNode(IKPLClassFactory* factory) const override { return cloneNodeOf(this, factory); }
    shared_ptr<IDOMNode> cloneDeep(IKPLClassFactory* factory) const override { return cloneDeepOf(this, factory); }
    void cloneDeepInto(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& parent) const override {
        shared_ptr<IDOMNode> copy = cloneDeepOf(this, factory);
        if (!parent) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "dom\\domnode", __LINE__);
        parent->appendChild(copy);
    }
    void setCompletedRecursive() override { setCompletedRecursiveOf(this, true); }
    void clearCompletedRecursive() override { setCompletedRecursiveOf(this, false); }
    void findChildrenOfType(int32_t type, DOMNodeVector& result, bool followForms) const override {
        findChildrenOfTypeOf(this, type, result, followForms);
    }
    bool walkTree(DOMNodeWalkCallback callback, void* userData, bool visitBrushes, bool visitForms) override {
        return walkTreeOf(this, callback, userData, visitBrushes, visitForms);
    }
    void addListener(DOMNodeListener callback, void* context) override { m_node.addListener(callback, context); }
    void removeListener(DOMNodeListener callback, void* context) override {
        m_node.removeListener(callback, context);
    }

private:
    CDOMNodeState m_node;
};

// Makes a node of class T (the creators of the node classes).
template <class T>
shared_ptr<IKPLObject> makeDOMNode() {
    return makeObject<CDOMNodeSingle<T>>();
}

}  // namespace KPL
