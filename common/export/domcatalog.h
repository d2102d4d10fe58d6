// The DOM catalog: stable 64-bit DOM identifiers for the names DOM content
// refers to, URIs and PDF objects ("KPLDOMid_<object>_<generation>"), each
// identifier able to carry one registered object. The inputs make one per
// source and its pages share it. Identifiers come from the process-wide
// counter, so they are unique across catalogs and never 0.
//
// The catalog also carries the node machinery of the DOM tree (properties,
// flags, user value, children, listeners) without being a node itself: a
// child it holds has no parent link, it is nobody's ancestor, and it cannot
// be copied (error 510 "Failed to clone this node"). Its walks and searches
// cover its children's subtrees; its listeners are told of its end with a
// null node.
//
// Threads: every catalog operation takes the catalog's lock; the node
// operations take none, as on every node.
// Errors: none of its own; an identifier that is not registered gives false or 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "domnode.h"
#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IDOMCatalog : public virtual IKPLObject {
public:
    // getId of makeObjectRefName (objectNumber, generation).
    virtual uint64_t getIdForObjectRef(int32_t objectNumber, int32_t generation) = 0;
    // The name's identifier; a new name is registered with a new identifier.
    virtual uint64_t getId(std::string_view name) = 0;
    // Registers the object against the identifier (replacing an earlier one);
    // false when the identifier is not registered.
    virtual bool setObject(uint64_t id, const shared_ptr<IRCObject>& object) = 0;
    // Binds the object's name to the given identifier: a name bound to
    // another identifier is rebound and that identifier's object dropped.
    virtual bool registerIdForObjectRef(uint64_t id, int32_t objectNumber, int32_t generation) = 0;
    virtual bool clearObject(uint64_t id) = 0;
    // Drops the object registered against the identifier; the identifier stays.
    bool releaseEntryObject(uint64_t id) { return clearObject(id); }
    // The registered object (null when none was set); false for an unknown identifier.
    virtual bool getObject(uint64_t id, shared_ptr<IRCObject>& out) = 0;
    virtual bool getName(uint64_t id, KPLSysString& out) = 0;
    // The name's identifier; for a new name, getId when create is set, else 0.
    virtual uint64_t findId(std::string_view name, bool create) = 0;
    virtual uint64_t findIdForObjectRef(int32_t objectNumber, int32_t generation, bool create) = 0;
    // The identifier the index-th registration's name maps to now; 0 past the end.
    virtual uint64_t getIdAt(uint32_t index) = 0;
    virtual uint32_t getEntryCount() = 0;
    // "KPLDOMid_%d_%d".
    virtual KPLSysString makeObjectRefName(int32_t objectNumber, int32_t generation) const = 0;

    // The node machinery, as IDOMNode's operations of the same names.
    virtual bool getProperty(std::string_view name, PValue& value) const = 0;
    virtual void setProperty(std::string_view name, const PValue& value) = 0;
    virtual void removeProperty(std::string_view name) = 0;
    virtual shared_ptr<IInputEnumRC<KPLSysString>> enumerateProperties() const = 0;
    virtual shared_ptr<IDOMNode> getParent() const = 0;
    virtual bool hasChildren() const = 0;
    virtual shared_ptr<IDOMNode> getFirstChild() const = 0;
    virtual shared_ptr<IDOMNode> getLastChild() const = 0;
    virtual shared_ptr<IDOMNode> getNextChild(const shared_ptr<IDOMNode>& child) const = 0;
    virtual shared_ptr<IDOMNode> getPreviousChild(const shared_ptr<IDOMNode>& child) const = 0;
    virtual shared_ptr<IDOMNode> getPreviousSibling() const = 0;
    virtual shared_ptr<IDOMNode> getNextSibling() const = 0;
    virtual void* getUserValue() const = 0;
    virtual void setUserValue(void* value) = 0;
    virtual bool isCompleted() const = 0;
    virtual void setCompleted() = 0;
    // Accepts a parentless child after a parentless anchor (or at the front).
    virtual void insertAfter(const shared_ptr<IDOMNode>& previous, const shared_ptr<IDOMNode>& child,
                             bool checkCompleted) = 0;
    virtual void appendChild(const shared_ptr<IDOMNode>& child) = 0;
    virtual shared_ptr<IDOMNode> extractChild(const shared_ptr<IDOMNode>& child) = 0;
    virtual void replaceChild(const shared_ptr<IDOMNode>& oldChild, const shared_ptr<IDOMNode>& newChild) = 0;
    virtual void setParent(IDOMNode* parent) = 0;
    virtual void setPreviousSibling(IDOMNode* previous) = 0;
    virtual void setNextSibling(const shared_ptr<IDOMNode>& next) = 0;
    // Always false (error 16 for a null node).
    virtual bool isAncestorOf(const shared_ptr<IDOMNode>& node) const = 0;
    virtual bool copyNodeProperties(const IDOMNode* source) = 0;
    virtual IDOMNodeFlags* getFlags() const = 0;
    // Always error 510 "Failed to clone this node".
    virtual shared_ptr<IDOMNode> cloneNode(IKPLClassFactory* factory) const = 0;
    virtual shared_ptr<IDOMNode> cloneDeep(IKPLClassFactory* factory) const = 0;
    virtual void setCompletedRecursive() = 0;
    virtual void clearCompletedRecursive() = 0;
    virtual void findChildrenOfType(int32_t type, DOMNodeVector& result, bool followForms) const = 0;
    virtual bool walkTree(DOMNodeWalkCallback callback, void* userData, bool visitBrushes, bool visitForms) = 0;
    virtual void addListener(DOMNodeListener callback, void* context) = 0;
    virtual void removeListener(DOMNodeListener callback, void* context) = 0;
};

}  // namespace KPL
