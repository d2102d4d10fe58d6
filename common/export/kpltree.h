// A tree of values: nodes holding one value each, their children in order,
// and a raw link back to the parent (the parent owns its children). Not
// locked: a tree is built and read by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "kplobject.h"

namespace KPL {

template <class T>
class IKPLTreeNode : public virtual IKPLObject {
public:
    // Copies the value (empty when there is none); true when it was read.
    virtual bool getValue(T& out) const = 0;
    virtual void setValue(const T& value) = 0;
    virtual uint32_t getChildCount() const = 0;
    // The index must be below the child count (null otherwise).
    virtual shared_ptr<IKPLTreeNode<T>> getChild(uint32_t index) const = 0;
    // Null at the root.
    virtual shared_ptr<IKPLTreeNode<T>> getParent() const = 0;
    // Before the child at the index, which must be below the child count;
    // false, nothing changed, for an object that is no node of this kind.
    virtual bool insertChild(uint32_t index, const shared_ptr<IKPLObject>& child) = 0;
    virtual bool appendChild(const shared_ptr<IKPLObject>& child) = 0;
    // The child at the index, its parent link cleared; null past the count.
    virtual shared_ptr<IKPLTreeNode<T>> extractChild(uint32_t index) = 0;
    virtual bool removeChild(uint32_t index) = 0;
    // Removes this node from its parent's children; nothing at the root.
    virtual void detachFromParent() = 0;
    virtual void setParent(IKPLTreeNode<T>* parent) = 0;
};

template <class T>
class IKPLTree : public virtual IKPLObject {
public:
    virtual shared_ptr<IKPLTreeNode<T>> getRoot() const = 0;
};

// The generic node; Derived is the node class children must be of.
template <class T, class Derived>
class CKPLTreeNodeSingle : public virtual IKPLTreeNode<T> {
public:
    bool getValue(T& out) const override {
        out = m_value;
        return true;
    }
    void setValue(const T& value) override { m_value = value; }
    uint32_t getChildCount() const override { return uint32_t(m_children.size()); }
    shared_ptr<IKPLTreeNode<T>> getChild(uint32_t index) const override {
        return index < m_children.size() ? m_children[index] : nullptr;
    }
    shared_ptr<IKPLTreeNode<T>> getParent() const override {
        return m_parent ? shared_ptr<IKPLTreeNode<T>>(m_parent) : nullptr;
    }
    bool insertChild(uint32_t index, const shared_ptr<IKPLObject>& child) override {
        shared_ptr<Derived> node = objectCast<Derived>(child);
        if (!node || index >= m_children.size()) return false;
        node->setParent(this);
        m_children.insert(m_children.begin() + index, node);
        return true;
    }
    bool appendChild(const shared_ptr<IKPLObject>& child) override {
        shared_ptr<Derived> node = objectCast<Derived>(child);
        if (!node) return false;
        node->setParent(this);
        m_children.push_back(node);
        return true;
    }
    shared_ptr<IKPLTreeNode<T>> extractChild(uint32_t index) override {
        if (index >= m_children.size()) return nullptr;
        shared_ptr<IKPLTreeNode<T>> child = m_children[index];
        child->setParent(nullptr);
        if (!removeChild(index)) child->setParent(this);
        return child;
    }
    bool removeChild(uint32_t index) override {
        if (index >= m_children.size()) return false;
        m_children.erase(m_children.begin() + index);
        return true;
    }
    void detachFromParent() override {
        if (!m_parent) return;
        const uint32_t n = m_parent->getChildCount();
        for (uint32_t i = 0; i < n; ++i)
            if (m_parent->getChild(i).get() == this) {
                m_parent->removeChild(i);
                return;
            }
    }
    void setParent(IKPLTreeNode<T>* parent) override { m_parent = parent; }

protected:
    T m_value{};
    IKPLTreeNode<T>* m_parent = nullptr;
    std::vector<shared_ptr<IKPLTreeNode<T>>> m_children;
};

}  // namespace KPL
