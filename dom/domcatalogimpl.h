// The DOM catalog (domcatalog.h): a name table and an identifier table over
// entries that are only ever added, so the name table can key on the text
// the entries hold.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "domcatalog.h"
#include "domclassids.h"
#include "kplhashtable.h"
#include "domnodesingle.h"
#include "kpllock.h"

namespace KPL {

class CDOMCatalog : public IDOMCatalog {
public:
    static const CClassID& classID() { return DOMClassID::CDOMCatalog; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    // A catalog takes no record and cannot be copied.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint64_t getIdForObjectRef(int32_t objectNumber, int32_t generation) override;
    uint64_t getId(std::string_view name) override;
    bool setObject(uint64_t id, const shared_ptr<IRCObject>& object) override;
    bool registerIdForObjectRef(uint64_t id, int32_t objectNumber, int32_t generation) override;
    bool clearObject(uint64_t id) override;
    bool getObject(uint64_t id, shared_ptr<IRCObject>& out) override;
    bool getName(uint64_t id, KPLSysString& out) override;
    uint64_t findId(std::string_view name, bool create) override;
    uint64_t findIdForObjectRef(int32_t objectNumber, int32_t generation, bool create) override;
    uint64_t getIdAt(uint32_t index) override;
    uint32_t getEntryCount() override;
    KPLSysString makeObjectRefName(int32_t objectNumber, int32_t generation) const override;

    // The node machinery over a state that belongs to no node, as IDOMNode's
    // operations of the same names: a child it holds has no parent link, it is
    // nobody's ancestor, and it cannot be copied (error 510 "Failed to clone
    // this node"). Its walks and searches cover its children's subtrees; its
    // listeners are told of its end with a null node. The node operations
    // take no lock, as on every node.
    ~CDOMCatalog() override { m_node.teardown(nullptr); }
    virtual bool getProperty(std::string_view name, PValue& value) const { return m_node.getProperty(name, value); }
    virtual void setProperty(std::string_view name, const PValue& value) { m_node.setProperty(name, value); }
    virtual void removeProperty(std::string_view name) { m_node.removeProperty(name); }
    virtual shared_ptr<IInputEnumRC<KPLSysString>> enumerateProperties() const {
        return m_node.enumerateProperties();
    }
    virtual shared_ptr<IDOMNode> getParent() const { return shared_ptr<IDOMNode>(m_node.m_parent); }
    virtual bool hasChildren() const { return bool(m_node.m_firstChild); }
    virtual shared_ptr<IDOMNode> getFirstChild() const { return m_node.m_firstChild; }
    virtual shared_ptr<IDOMNode> getLastChild() const { return shared_ptr<IDOMNode>(m_node.m_lastChild); }
    virtual shared_ptr<IDOMNode> getNextChild(const shared_ptr<IDOMNode>& child) const {
        return m_node.getNextChild(child);
    }
    virtual shared_ptr<IDOMNode> getPreviousChild(const shared_ptr<IDOMNode>& child) const {
        return m_node.getPreviousChild(child);
    }
    virtual shared_ptr<IDOMNode> getPreviousSibling() const {
        return shared_ptr<IDOMNode>(m_node.m_previousSibling);
    }
    virtual shared_ptr<IDOMNode> getNextSibling() const { return m_node.m_nextSibling; }
    virtual void* getUserValue() const { return m_node.m_userValue; }
    virtual void setUserValue(void* value) { m_node.m_userValue = value; }
    virtual bool isCompleted() const { return m_node.m_flags.getFlag(0); }
    virtual void setCompleted() { m_node.m_flags.setBit(0, true); }
    virtual void insertAfter(const shared_ptr<IDOMNode>& previous, const shared_ptr<IDOMNode>& child,
                             bool checkCompleted) {
        m_node.insertAfter(nullptr, previous, child, checkCompleted);
    }
    virtual void appendChild(const shared_ptr<IDOMNode>& child) {
        m_node.insertAfter(nullptr, shared_ptr<IDOMNode>(m_node.m_lastChild), child, true);
    }
    virtual shared_ptr<IDOMNode> extractChild(const shared_ptr<IDOMNode>& child) {
        return m_node.extractChild(nullptr, child);
    }
    virtual void replaceChild(const shared_ptr<IDOMNode>& oldChild, const shared_ptr<IDOMNode>& newChild) {
        m_node.replaceChild(nullptr, oldChild, newChild);
    }
    virtual void setParent(IDOMNode* parent) { m_node.m_parent = parent; }
    virtual void setPreviousSibling(IDOMNode* previous) { m_node.m_previousSibling = previous; }
    virtual void setNextSibling(const shared_ptr<IDOMNode>& next) { m_node.m_nextSibling = next; }
    virtual bool isAncestorOf(const shared_ptr<IDOMNode>& node) const { return m_node.isAncestorOf(nullptr, node); }
    virtual bool copyNodeProperties(const IDOMNode* source) { return m_node.copyNodeProperties(source); }
    virtual IDOMNodeFlags* getFlags() const { return &m_node.m_flags; }
    virtual shared_ptr<IDOMNode> cloneNode(IKPLClassFactory* factory) const;
    virtual shared_ptr<IDOMNode> cloneDeep(IKPLClassFactory* factory) const { return cloneNode(factory); }
    virtual void setCompletedRecursive();
    virtual void clearCompletedRecursive();
    virtual void findChildrenOfType(int32_t type, DOMNodeVector& result, bool followForms) const;
    virtual bool walkTree(DOMNodeWalkCallback callback, void* userData, bool visitBrushes, bool visitForms) {
        // The catalog is no node: the walk starts from nothing and ends with its error.
        return walkTreeOf(nullptr, callback, userData, visitBrushes, visitForms);
    }
    virtual void addListener(DOMNodeListener callback, void* context) { m_node.addListener(callback, context); }
    virtual void removeListener(DOMNodeListener callback, void* context) {
        m_node.removeListener(callback, context);
    }

private:
    struct CCatalogEntry {
        KPLSysString name;
        shared_ptr<IRCObject> object;
    };
    // Identifiers hash to their low 32 bits.
    struct CIdTraits {
        static uint32_t hash(uint64_t id) noexcept { return uint32_t(id); }
        static bool equal(uint64_t a, uint64_t b) noexcept { return a == b; }
    };

    CCatalogEntry* addEntry(std::string_view name);

    CKPLCriticalSection m_lock;
    CHashTable<std::string_view, uint64_t, CNarrowStringHashTraits> m_names;
    CHashTable<uint64_t, CCatalogEntry*, CIdTraits> m_ids;
    std::vector<std::unique_ptr<CCatalogEntry>> m_entries;
    CDOMNodeState m_node;
};

}  // namespace KPL
