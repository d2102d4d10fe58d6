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

    // The node machinery over a state that belongs to no node.
    ~CDOMCatalog() override { m_node.teardown(nullptr); }
    bool getProperty(std::string_view name, PValue& value) const override { return m_node.getProperty(name, value); }
    void setProperty(std::string_view name, const PValue& value) override { m_node.setProperty(name, value); }
    void removeProperty(std::string_view name) override { m_node.removeProperty(name); }
    shared_ptr<IInputEnumRC<KPLSysString>> enumerateProperties() const override {
        return m_node.enumerateProperties();
    }
    shared_ptr<IDOMNode> getParent() const override { return shared_ptr<IDOMNode>(m_node.m_parent); }
    bool hasChildren() const override { return bool(m_node.m_firstChild); }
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
    void* getUserValue() const override { return m_node.m_userValue; }
    void setUserValue(void* value) override { m_node.m_userValue = value; }
    bool isCompleted() const override { return m_node.m_flags.getFlag(0); }
    void setCompleted() override { m_node.m_flags.setBit(0, true); }
    void insertAfter(const shared_ptr<IDOMNode>& previous, const shared_ptr<IDOMNode>& child,
                     bool checkCompleted) override {
        m_node.insertAfter(nullptr, previous, child, checkCompleted);
    }
    void appendChild(const shared_ptr<IDOMNode>& child) override {
        m_node.insertAfter(nullptr, shared_ptr<IDOMNode>(m_node.m_lastChild), child, true);
    }
    shared_ptr<IDOMNode> extractChild(const shared_ptr<IDOMNode>& child) override {
        return m_node.extractChild(nullptr, child);
    }
    void replaceChild(const shared_ptr<IDOMNode>& oldChild, const shared_ptr<IDOMNode>& newChild) override {
        m_node.replaceChild(nullptr, oldChild, newChild);
    }
    void setParent(IDOMNode* parent) override { m_node.m_parent = parent; }
    void setPreviousSibling(IDOMNode* previous) override { m_node.m_previousSibling = previous; }
    void setNextSibling(const shared_ptr<IDOMNode>& next) override { m_node.m_nextSibling = next; }
    bool isAncestorOf(const shared_ptr<IDOMNode>& node) const override { return m_node.isAncestorOf(nullptr, node); }
    bool copyNodeProperties(const IDOMNode* source) override { return m_node.copyNodeProperties(source); }
    IDOMNodeFlags* getFlags() const override { return &m_node.m_flags; }
    shared_ptr<IDOMNode> cloneNode(IKPLClassFactory* factory) const override;
    shared_ptr<IDOMNode> cloneDeep(IKPLClassFactory* factory) const override { return cloneNode(factory); }
    void setCompletedRecursive() override;
    void clearCompletedRecursive() override;
    void findChildrenOfType(int32_t type, DOMNodeVector& result, bool followForms) const override;
    bool walkTree(DOMNodeWalkCallback callback, void* userData, bool visitBrushes, bool visitForms) override {
        return walkChildrenOf(m_node.m_firstChild, callback, userData, visitBrushes, visitForms);
    }
    void addListener(DOMNodeListener callback, void* context) override { m_node.addListener(callback, context); }
    void removeListener(DOMNodeListener callback, void* context) override {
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
