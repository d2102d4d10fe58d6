// The node of the page-content tree (IDOMNode), its flag word and the free
// functions of the node module.
//
// Ownership: a node owns its first child and its next sibling; parent,
// previous-sibling and last-child links are plain back references. Whoever
// holds the root holds the whole tree. A node is destroyed on the thread that
// drops its last reference; its destruction listeners run there, before any of
// its children is released. Releasing a long sibling chain or a deep tree does
// not recurse along it.
//
// Threads: one tree is built or edited by one thread at a time and is not
// locked as a whole; readers on other threads wait for the producer to finish
// (the completed flag is its mark). Reference counts are interlocked, so nodes
// may be held and released anywhere. Only the listener list has its own lock.
//
// Errors (place "dom\\domnode"): 16 for bad arguments, 510 "An error was
// encountered while manipulating a node: %1" for refused edits and failed
// copies, 502 for a null node met by walkTree, 2 for a node whose type and
// interface disagree.
#pragma once

#include <cstdint>
#include <string_view>

#include "dombase.h"
#include "kplenum.h"
#include "kplgeometry.h"
#include "kplobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pvalue.h"

namespace KPL {

// The 32-bit flag word of a node. Bit 0 is the completed flag; bits 0 to 7
// belong to the node itself (setFlag ignores them), bits 8 to 31 are free for
// the DOM's users.
class IDOMNodeFlags {
public:
    virtual ~IDOMNodeFlags() = default;
    // The bit (taken modulo 32).
    virtual bool getFlag(uint32_t bit) const = 0;
    // Sets or clears the bit (modulo 32); bits 0 to 7 are left unchanged.
    virtual void setFlag(uint32_t bit, bool on) = 0;
};

// Called once, when the node is destroyed, with the node (still whole; its
// count is already zero, so the callback must not take a reference to it,
// even indirectly as a child's getParent would, nor change its listeners) and
// the context given at registration.
using DOMNodeListener = void (*)(IDOMNode* node, void* context);
// Called for every node a walk visits; false ends the walk.
using DOMNodeWalkCallback = bool (*)(void* userData, const shared_ptr<IDOMNode>& node);

using DOMNodeVector = CKPLVector<shared_ptr<IDOMNode>>;

class IDOMNode : public virtual IKPLObject {
public:
    // An untyped value kept for the node's user; never owned or interpreted.
    virtual void* getUserValue() const = 0;
    virtual void setUserValue(void* value) = 0;
    // The class's node-type number (eDOMNodeType).
    virtual int32_t getNodeType() const = 0;

    // Named properties. Without a property store getProperty answers false and
    // leaves the value as it was; otherwise a missing name empties the value.
    // The name "DeviceParams" is error 16 once the node has a store
    // (setProperty always makes one first).
    virtual bool getProperty(std::string_view name, PValue& value) const = 0;
    virtual void setProperty(std::string_view name, const PValue& value) = 0;
    virtual void removeProperty(std::string_view name) = 0;
    // The names in first-stored order; null when the node has no store. The
    // enumerator does not keep the node alive and is valid while no property
    // is added or removed.
    virtual shared_ptr<IInputEnumRC<KPLSysString>> enumerateProperties() const = 0;

    // Navigation; every node result is a new reference.
    virtual bool hasChildren() const = 0;
    virtual shared_ptr<IDOMNode> getParent() const = 0;
    virtual shared_ptr<IDOMNode> getFirstChild() const = 0;
    virtual shared_ptr<IDOMNode> getLastChild() const = 0;
    // Null child: the first child; otherwise the child's next sibling.
    virtual shared_ptr<IDOMNode> getNextChild(const shared_ptr<IDOMNode>& child) const = 0;
    // Null child: the last child; otherwise the child's previous sibling.
    virtual shared_ptr<IDOMNode> getPreviousChild(const shared_ptr<IDOMNode>& child) const = 0;
    virtual shared_ptr<IDOMNode> getPreviousSibling() const = 0;
    virtual shared_ptr<IDOMNode> getNextSibling() const = 0;

    // Editing. Every check runs before the first link changes, so a refused
    // edit leaves the tree as it was.
    // insertAfter(last child, child, true).
    virtual void appendChild(const shared_ptr<IDOMNode>& child) = 0;
    // Links a parentless child after `previous` (a child of this node), or at
    // the front when it is null. With checkCompleted a completed node refuses.
    virtual void insertAfter(const shared_ptr<IDOMNode>& previous, const shared_ptr<IDOMNode>& child,
                             bool checkCompleted) = 0;
    // Unlinks the child and returns it; a null argument unlinks the first child
    // (null when there is none).
    virtual shared_ptr<IDOMNode> extractChild(const shared_ptr<IDOMNode>& child) = 0;
    // Puts the parentless newChild in the place of oldChild (a child of this node).
    virtual void replaceChild(const shared_ptr<IDOMNode>& oldChild, const shared_ptr<IDOMNode>& newChild) = 0;

    virtual bool isCompleted() const = 0;
    virtual void setCompleted() = 0;
    // The node's own flag object (not counted; valid while the node lives).
    virtual IDOMNodeFlags* getFlags() const = 0;

    // Raw link setters used by the tree operations on the nodes they link;
    // they check nothing and keep no other link in step.
    virtual void setParent(IDOMNode* parent) = 0;
    virtual void setPreviousSibling(IDOMNode* previous) = 0;
    virtual void setNextSibling(const shared_ptr<IDOMNode>& next) = 0;

    // True when this node is met walking up from the node's parent.
    virtual bool isAncestorOf(const shared_ptr<IDOMNode>& node) const = 0;
    // Bounding rectangle in DOM units ({0, 0, -1, -1} when empty); the flags ask
    // for the node's own transform and clip to be applied where it has them.
    virtual RectTmpl<double> getBounds(bool transformed, bool clipped) const = 0;
    // Copies the source's properties (by name; others stay), its flag word with
    // the completed flag cleared, and its user value; returns true.
    virtual bool copyNodeProperties(const IDOMNode* source) = 0;

    // A copy of this node alone (same class and kind data, no links, not
    // completed) made through the factory.
    virtual shared_ptr<IDOMNode> cloneNode(IKPLClassFactory* factory) const = 0;
    // cloneNode with copies of every descendant, in order.
    virtual shared_ptr<IDOMNode> cloneDeep(IKPLClassFactory* factory) const = 0;
    // cloneDeep appended to the parent.
    virtual void cloneDeepInto(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& parent) const = 0;

    // Sets (clears) the completed flag of every node of the subtree.
    virtual void setCompletedRecursive() = 0;
    virtual void clearCompletedRecursive() = 0;

    // Appends the descendants of the given type in document order; a form
    // instance is searched through its form when followForms is set.
    virtual void findChildrenOfType(int32_t type, DOMNodeVector& result, bool followForms) const = 0;
    // Visits this node and its subtree in pre-order (the content of brushes and
    // the forms of form instances when asked, each once per walk). Answers
    // false when the callback ended the walk.
    virtual bool walkTree(DOMNodeWalkCallback callback, void* userData, bool visitBrushes, bool visitForms) = 0;

    // Destruction listeners; the same pair may be added more than once and
    // removing a pair removes every registration of it.
    virtual void addListener(DOMNodeListener callback, void* context) = 0;
    virtual void removeListener(DOMNodeListener callback, void* context) = 0;
};

// The matrix that maps the node's coordinates to those of its page: the
// transforms of the groups above it, innermost first (error 16 for null).
CTransformMatrix<double> getNodeToPageTransform(const IDOMNode* node);

// The node's "RenderingIntent" (0 to 3) or "BlackPointCompensation" (0 to 2)
// property; -1 when it has none. Error 16 for a null node, 99 for a value of
// the wrong kind or range. Setting -1 removes the property.
int32_t getNodeRenderingIntent(const IDOMNode* node);
void setNodeRenderingIntent(IDOMNode* node, int32_t intent);
// The body of the rendering-intent setters of the transparency group, canvas,
// path and glyphs nodes (each under its node lock); the same rules.
void setRenderingIntentProperty(IDOMNode* node, int32_t intent);
int32_t getNodeBlackPointCompensation(const IDOMNode* node);
void setNodeBlackPointCompensation(IDOMNode* node, int32_t value);

// The union of the children's getBounds(true, true): the bounds of a plain container.
RectTmpl<double> getChildrenBounds(const IDOMNode* node);

}  // namespace KPL
