// Outlines: the outline owns its tree, the tree its root node, every node its
// children and its entry; parent links are raw. A clone copies every subtree
// below the root, entry by entry.
#include "domclassids.h"
#include "domcopy.h"
#include "domoutline.h"

namespace KPL {

namespace {

// Deeper copies are refused: the stack of the copy is bounded.
constexpr int kMaxCopyDepth = 1000;

// Value holder for one outline line, all of it in m_data. The getters answer through out and a
// bool: colour and associated object give false when absent and leave out as it was, while
// language, description and target give true even when empty, so a caller has to test the target
// pointer.
class CDOMOutlineEntry : public IDOMOutlineEntry {
public:
    static const CClassID& classID() { return DOMClassID::CDOMOutlineEntry; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory*) {
        shared_ptr<CDOMOutlineEntry> e = makeObject<CDOMOutlineEntry>();
        // Without a record the entry keeps the defaults of Data; a record that init refuses yields
        // no entry at all.
        if (record && !e->init(*record)) return nullptr;
        return e;
    }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override { return initFromRecord(m_data, record); }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        // out already holds the new object when init runs, so after a failed init it is set but
        // not filled: go by the result, not by out.
        return makeCopyObject(out, factory, classID()) && out->init(m_data);
    }

    bool getLanguage(std::u16string& out) const override {
        out = m_data.language;
        return true;
    }
    bool setLanguage(std::u16string_view language) override {
        m_data.language.assign(language);
        return true;
    }
    bool getDescription(std::u16string& out) const override {
        out = m_data.description;
        return true;
    }
    bool setDescription(std::u16string_view description) override {
        if (description != m_data.description) m_data.description.assign(description);
        return true;
    }
    bool getTarget(shared_ptr<IDOMTarget>& out) const override {
        out = m_data.target;
        return true;
    }
    bool setTarget(const shared_ptr<IDOMTarget>& target) override {
        m_data.target = target;
        return true;
    }
    bool getColor(shared_ptr<IDOMColor>& out) const override {
        if (!m_data.color) return false;
        out = m_data.color;
        return true;
    }
    bool setColor(const shared_ptr<IDOMColor>& color) override {
        m_data.color = color;
        return true;
    }
    int32_t getStyle() const override { return m_data.style; }
    bool setStyle(int32_t style) override {
        m_data.style = style;
        return true;
    }
    bool isOpen() const override { return m_data.open; }
    void setOpen(bool open) override { m_data.open = open; }
    bool getAssociatedObject(shared_ptr<IRCObject>& out) const override {
        if (!m_data.associatedObject) return false;
        out = m_data.associatedObject;
        return true;
    }
    bool setAssociatedObject(const shared_ptr<IRCObject>& object) override {
        m_data.associatedObject = object;
        return true;
    }
    int32_t getType() const override { return 21; }

private:
    Data m_data;
};

// Node of the outline tree. Child list, value and raw parent link come from the template base;
// this class adds the refusal of cycles and the rules drawn from the entries above a node. A node
// without an entry ends those upward walks like a root.
class CDOMOutlineTreeNode : public CKPLTreeNodeSingle<shared_ptr<IDOMOutlineEntry>, CDOMOutlineTreeNode>,
                            public IDOMOutlineNode {
    using Base = CKPLTreeNodeSingle<shared_ptr<IDOMOutlineEntry>, CDOMOutlineTreeNode>;

public:
    static const CClassID& classID() { return DOMClassID::CDOMOutlineTreeNode; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMOutlineTreeNode>();
    }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    // A node does not copy itself; copySubtree makes fresh nodes and fills them.
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool getValue(shared_ptr<IDOMOutlineEntry>& out) const override { return Base::getValue(out); }
    void setValue(const shared_ptr<IDOMOutlineEntry>& value) override { Base::setValue(value); }
    uint32_t getChildCount() const override { return Base::getChildCount(); }
    shared_ptr<IDOMOutlineTreeNode> getChild(uint32_t index) const override { return Base::getChild(index); }
    shared_ptr<IDOMOutlineTreeNode> getParent() const override { return Base::getParent(); }
    // At the child count the node goes to the end. A node that is this one
    // or one of its ancestors is refused: the tree stays a tree.
    bool insertChild(uint32_t index, const shared_ptr<IKPLObject>& child) override {
        auto* node = dynamic_cast<CDOMOutlineTreeNode*>(child.get());
        if (!node) return false;
        // The walk starts at this node, so inserting a node into itself is caught too. With A
        // holding B, B.insertChild(0, A) visits B, then A, finds the match and returns false.
        // Accepted, it would close a ring in which each node owns the next and the upward walks
        // find no end.
        for (const IDOMOutlineTreeNode* a = this; a; a = parentOf(a))
            if (a == node) return false;
        // With 3 children, index 1 goes to the base, index 3 is appended below and index 4 is
        // refused.
        if (index < m_children.size()) return Base::insertChild(index, child);
        if (index != m_children.size()) return false;
        node->setParent(this);
        m_children.push_back(shared_ptr<IDOMOutlineTreeNode>(node));
        return true;
    }
    bool appendChild(const shared_ptr<IKPLObject>& child) override { return insertChild(getChildCount(), child); }
    shared_ptr<IDOMOutlineTreeNode> extractChild(uint32_t index) override { return Base::extractChild(index); }
    // Refused under a closed entry and for a child without entry.
    bool removeChild(uint32_t index) override {
        // isEditable judges by the entries above this node; the open flag of the child to be
        // removed plays no part.
        if (!isEditable() || index >= m_children.size()) return false;
        shared_ptr<IDOMOutlineEntry> entry;
        if (!m_children[index]->getValue(entry) || !entry) return false;
        return Base::removeChild(index);
    }
    void detachFromParent() override { Base::detachFromParent(); }
    void setParent(IDOMOutlineTreeNode* parent) override { Base::setParent(parent); }

    bool hasEntry() const override {
        shared_ptr<IDOMOutlineEntry> entry;
        return getValue(entry);
    }
    bool isEditable() const override {
        // The node's own entry is not asked. Take a root without entry, below it A open, then B
        // closed, then C: for B the walk passes A, reaches the root and gives true; for C it stops
        // at B and gives false.
        for (const IDOMOutlineTreeNode* p = m_parent; p; p = parentOf(p)) {
            shared_ptr<IDOMOutlineEntry> entry;
            if (!p->getValue(entry) || !entry) return true;
            if (!entry->isOpen()) return false;
        }
        return true;
    }
    bool isVisible() const override {
        // Same walk as isEditable, so both give the same answer for a node; a change to one rule
        // parts them.
        for (const IDOMOutlineTreeNode* p = m_parent; p; p = parentOf(p)) {
            shared_ptr<IDOMOutlineEntry> entry;
            if (!p->getValue(entry) || !entry) return true;
            if (!entry->isOpen()) return false;
        }
        return true;
    }

private:
    static const IDOMOutlineTreeNode* parentOf(const IDOMOutlineTreeNode* node) {
        // Reads the raw link of the concrete class, so walking up takes no references. A node of
        // another class ends the walk as if it were the root.
        auto* n = dynamic_cast<const CDOMOutlineTreeNode*>(node);
        return n ? n->m_parent : nullptr;
    }
};

// Holder of the root node. The root is made together with the tree and has no setter, so it stays
// the same for the tree's whole life. It starts without an entry, which is what lets the upward
// walks of the nodes end with true.
class CDOMOutlineTree : public IDOMOutlineTree {
public:
    static const CClassID& classID() { return DOMClassID::CDOMOutlineTree; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMOutlineTree> t = makeObject<CDOMOutlineTree>();
        t->m_root = createInstance<IDOMOutlineTreeNode>(factory, CDOMOutlineTreeNode::classID());
        return t->m_root ? t : nullptr;
    }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    // The tree is not copied as a unit: CDOMOutline::clone fills the empty tree of a new outline
    // instead.
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    shared_ptr<IDOMOutlineTreeNode> getRoot() const override { return m_root; }

private:
    shared_ptr<IDOMOutlineTreeNode> m_root;
};

// Copies the subtree of source under parent; false on any failure.
bool copySubtree(const shared_ptr<IDOMOutlineTreeNode>& source, const shared_ptr<IDOMOutlineTreeNode>& parent,
                 IKPLClassFactory* factory, int depth) {
    // Children of the root come in with depth 0, so depths 0 to 1000 are copied, 1001 levels, and
    // the call for depth 1001 fails. One failure travels up through all callers and ends the whole
    // copy.
    if (!source || !parent || !factory || depth > kMaxCopyDepth) return false;
    shared_ptr<IDOMOutlineTreeNode> node = createInstance<IDOMOutlineTreeNode>(factory, CDOMOutlineTreeNode::classID());
    shared_ptr<IDOMOutlineEntry> entry;
    // Below the root each node needs an entry; a single one without it makes the clone of the
    // outline fail.
    if (!node || !source->getValue(entry) || !entry) return false;
    shared_ptr<IKPLObject> made;
    const auto* object = dynamic_cast<const IKPLObject*>(entry.get());
    if (!object || !object->clone(made, factory)) return false;
    shared_ptr<IDOMOutlineEntry> copy = objectCast<IDOMOutlineEntry>(std::move(made));
    if (!copy) return false;
    node->setValue(copy);
    // Open while its children go in: a closed entry refuses edits below it.
    const bool open = copy->isOpen();
    // Only the copied entry is opened, the source keeps its flag; the value to restore waits in
    // open.
    copy->setOpen(true);
    if (!parent->appendChild(node)) return false;
    for (uint32_t i = 0; i < source->getChildCount(); ++i)
        if (!copySubtree(source->getChild(i), node, factory, depth + 1)) return false;
    // Reached only when all children went in. After a failure the entry stays open, in a partial
    // copy that CDOMOutline::clone drops.
    copy->setOpen(open);
    return true;
}

class CDOMOutline : public IDOMOutline {
public:
    static const CClassID& classID() { return DOMClassID::CDOMOutline; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory) {
        shared_ptr<CDOMOutline> o = makeObject<CDOMOutline>();
        // The tree does not come from the record, so a new outline starts with an empty one
        // whatever the record holds. A missing tree or a refused record gives null.
        o->m_tree = createInstance<IDOMOutlineTree>(factory, CDOMOutlineTree::classID());
        if (!o->m_tree || (record && !o->init(*record))) return nullptr;
        return o;
    }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override { return initFromRecord(m_data, record); }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        // The record brings the data, the creator an empty tree, and the subtrees follow below.
        // out is set only after the last of them, so a failed clone leaves it as it was.
        shared_ptr<IDOMOutline> copy = createInstance<IDOMOutline>(factory, classID(), &m_data);
        if (!copy || !m_tree) return false;
        const shared_ptr<IDOMOutlineTreeNode> from = m_tree->getRoot(), to = copy->getTree()->getRoot();
        if (!from || !to) return false;
        for (uint32_t i = 0; i < from->getChildCount(); ++i)
            if (!copySubtree(from->getChild(i), to, factory, 0)) return false;
        out = copy;
        return true;
    }

    bool getLanguage(std::u16string& out) const override {
        out = m_data.language;
        return true;
    }
    bool setLanguage(std::u16string_view language) override {
        m_data.language.assign(language);
        return true;
    }
    shared_ptr<IDOMOutlineTree> getTree() const override { return m_tree; }
    int32_t getType() const override { return 20; }

private:
    Data m_data;
    shared_ptr<IDOMOutlineTree> m_tree;
};

}  // namespace

shared_ptr<IDOMOutlineEntry> IDOMOutlineEntry::create(IKPLClassFactory* factory, const Data* data) {
    // A null factory gives null, not an error, here and in the two create functions below.
    return factory ? createInstance<IDOMOutlineEntry>(factory, CDOMOutlineEntry::classID(), data) : nullptr;
}

shared_ptr<IDOMOutlineNode> IDOMOutlineNode::create(IKPLClassFactory* factory) {
    return factory ? createInstance<IDOMOutlineNode>(factory, CDOMOutlineTreeNode::classID()) : nullptr;
}

shared_ptr<IDOMOutline> IDOMOutline::create(IKPLClassFactory* factory, const Data* data) {
    return factory ? createInstance<IDOMOutline>(factory, CDOMOutline::classID(), data) : nullptr;
}

void registerDOMOutlineClasses(IKPLClassFactory* factory) {
    // The factory must not be null here. Register before the first create: making an outline asks
    // the factory for a tree, and the tree asks it for a root node, so one missing class makes the
    // outline fail too. The order of these four lines is free, as the creators run only on
    // request.
    factory->registerClass(CDOMOutline::classID(), &CDOMOutline::createObject);
    factory->registerClass(CDOMOutlineTree::classID(), &CDOMOutlineTree::createObject);
    factory->registerClass(CDOMOutlineTreeNode::classID(), &CDOMOutlineTreeNode::createObject);
    factory->registerClass(CDOMOutlineEntry::classID(), &CDOMOutlineEntry::createObject);
}

}  // namespace KPL
